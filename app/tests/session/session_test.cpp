// The program's session against the scripted server and the real server:
// first dials that fail (and how long they may take), a connection, quitting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_harness.h"
#include "testing/murmur.h"
#include "testing/scripted.h"

namespace tolvantest {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens (bound once, then released).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(FirstDial, FailureEndsTheProgramWithItsTextWithinTheLimits) {
  // The limits keep a server that accepts and then says nothing from freezing
  // the screen: each silent stage gives up on its own limit.
  enum class Peer { Nothing, SilentTLS, SilentAfterHandshake };
  struct Case {
    std::string what;
    Peer peer;
    std::string message;  // a prefix of the exit message
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"nothing listens", Peer::Nothing, "", 0ms},
      {"accepts, never answers TLS", Peer::SilentTLS, "", 1500ms},
      {"handshake, never synchronises", Peer::SilentAfterHandshake, "quorle: synchronization timeout",
       2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<quorletest::ScriptedServer> server;
    AppOptions o;
    o.limits = {1500ms, 2000ms, 1s};
    if (c.peer == Peer::Nothing) {
      o.address = "127.0.0.1:" + std::to_string(FreePort());
    } else {
      auto s = quorletest::ScriptedServer::Listen();
      ASSERT_TRUE(s) << s.error().Message();
      server = std::move(*s);
      o.address = server->Address();
    }
    const auto start = Clock::now();
    o.waitForFirstDial = false;  // the test plays the server after Start
    auto app = App::Start(o);
    ASSERT_TRUE(app) << app.error().Message();
    if (c.peer == Peer::SilentAfterHandshake) {
      ASSERT_TRUE(server->Accept());
      ASSERT_TRUE(server->Handshake());
    }
    ASSERT_TRUE((*app)->WaitExit()) << "the first dial never gave up";
    const auto took = Clock::now() - start;
    EXPECT_EQ((*app)->ExitStatus(), 1);
    EXPECT_FALSE((*app)->ExitMessage().empty());
    EXPECT_TRUE((*app)->ExitMessage().starts_with(c.message)) << (*app)->ExitMessage();
    EXPECT_GE(took, c.atLeast - 50ms);
    // The terminal was set up once and restored once.
    EXPECT_EQ((*app)->Screen().InitCount(), 1);
    EXPECT_EQ((*app)->Screen().ShutdownCount(), 1);
  }
}

TEST(FirstDial, RealServerConnectsAndQuitEndsWithStatusZero) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "harness";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  // The dial runs beside the loop; the loop adopts the connection after it.
  ASSERT_TRUE((*app)->WaitForOutput("] Connected to ")) << (*app)->Dump();
  ASSERT_TRUE((*app)->OnLoop([](tolvan::Tolvan&) {}));
  auto state = (*app)->OnLoop([](tolvan::Tolvan& t) {
    std::string self;
    if (t.session().Client())
      t.session().Client()->Do(
          [&] { self = t.session().Client()->Self ? t.session().Client()->Self->Name : ""; });
    return std::make_tuple(t.session().Connected(), t.session().Stream() != nullptr, self);
  });
  ASSERT_TRUE(state) << "the loop did not run the call";
  EXPECT_TRUE(std::get<0>(*state));
  EXPECT_TRUE(std::get<1>(*state));
  EXPECT_EQ(std::get<2>(*state), "harness");
  ASSERT_TRUE((*app)->Quit());
  EXPECT_EQ((*app)->ExitStatus(), 0);
  EXPECT_EQ((*app)->ExitMessage(), "");
}

}  // namespace
}  // namespace tolvantest
