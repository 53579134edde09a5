// The real program in tmux against the scripted server, for what a real
// server will not do: stop reading, or fail right after synchronising.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "testing/scripted.h"
#include "tmux_program.h"

namespace {

using namespace std::chrono_literals;
using quorletest::ScriptedServer;
using tolvantest::Tmux;

// Well inside the write deadline (20 s) that a loop waiting on the
// connection would sit out, with room for a sanitised build under load.
constexpr auto kQuickly = 4s;

// The connection up to ServerSync, the own user "me" in the root.
quorle::Status Synchronise(ScriptedServer& s, std::chrono::milliseconds accept) {
  if (auto a = s.Accept(accept); !a) return a;
  if (auto h = s.Handshake(); !h) return quorle::Fail(h.error());
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  MumbleProto::UserState me;
  me.set_session(1);
  me.set_name("me");
  me.set_channel_id(0);
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  sync.set_max_bandwidth(72000);
  for (const google::protobuf::MessageLite* m :
       std::initializer_list<const google::protobuf::MessageLite*>{&root, &me, &sync}) {
    if (auto r = s.Send(*m); !r) return r;
  }
  return {};
}

class ScriptedTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quorletest::TempDir::Make("tolvan-scripted-tmux");
    ASSERT_TRUE(d) << d.error().Message();
    dir_.emplace(std::move(*d));
  }
  std::vector<std::string> Args(const ScriptedServer& s) const {
    return {"-server", s.Address(), "-username", "me", "-config", dir_->Path() + "/tolvan.yaml"};
  }
  std::optional<quorletest::TempDir> dir_;
};

TEST_F(ScriptedTmux, TypingStaysImmediateWhileTheServerStopsReading) {
  quorletest::ScriptedOptions o;
  o.receiveBuffer = 4096;
  auto server = ScriptedServer::Listen(o);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string fifo = dir_->Path() + "/cmd";
  auto args = Args(**server);
  args.insert(args.end(), {"-fifo", fifo});
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(args));
  auto synced = Synchronise(**server, 20s);
  ASSERT_TRUE(synced) << synced.error().Message();
  ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
  // From here the server reads nothing. The user types a run of chat lines;
  // then lines from the pipe, each 16 KB as sent ("<" is escaped), several
  // MiB in all: more than the program's socket takes (up to 4 MiB on
  // loopback), less than its send queue (8 MiB).
  for (int line = 0; line < 20; ++line) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(t.Keys("-l line " + std::to_string(line) + " " + std::string(1000, 'x')));
    ASSERT_TRUE(t.Keys("Enter"));
  }
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0) << std::strerror(errno);
  const std::string say = "say " + std::string(4000, '<') + "\n";
  std::string bulk;
  for (int i = 0; i < 400; ++i) bulk += say;
  // The pipe is written as the program reads it, with a deadline.
  size_t at = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (at < bulk.size() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::write(w, bulk.data() + at, bulk.size() - at);
    if (n > 0)
      at += static_cast<size_t>(n);
    else
      std::this_thread::sleep_for(5ms);
  }
  ::close(w);
  ASSERT_EQ(at, bulk.size()) << "the program stopped reading its pipe" << t.Screen();
  // The input line still echoes what is typed, long before the write
  // deadline could release a loop that waited on the connection.
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Keys("-l still-answering"));
  EXPECT_TRUE(t.WaitForText("still-answering", kQuickly)) << t.Screen();
  EXPECT_LT(std::chrono::steady_clock::now() - typed, kQuickly);
  // All of it was taken while the connection was full, not once the write
  // deadline had ended it and freed a loop that waited there.
  const std::string screen = t.Screen();
  EXPECT_EQ(screen.find("Disconnected"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("not connected"), std::string::npos) << screen;
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(kQuickly), 0) << t.Screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, kQuickly);
  EXPECT_EQ(t.Errors(), "");
}

TEST_F(ScriptedTmux, AServerThatFailsRightAfterSyncIsNotRedialledInALoop) {
  auto server = ScriptedServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args(**server)));
  // Each dial: synchronise, then a frame longer than any the client takes,
  // which ends the session at once. The dials are counted over a window
  // that an immediate redial would fill with dozens (the pauses after quick
  // failures are 1, 2, 4 s: at most a handful fit).
  constexpr auto kWindow = 6s;
  int dials = 0;
  auto first = Synchronise(**server, 20s);
  ASSERT_TRUE(first) << first.error().Message() << t.Screen() << t.Errors();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ++dials;
    ASSERT_TRUE((*server)->SendHeader(quorle::MsgChannelState, 0xFFFFFFFFu));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kWindow -
                                                                            std::chrono::steady_clock::now());
    if (left <= 0ms || !Synchronise(**server, left)) break;
  }
  EXPECT_GE(dials, 2) << "the program did not dial again" << t.Screen();
  EXPECT_LE(dials, 4) << t.Screen();
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(kQuickly), 0) << t.Screen();
}

}  // namespace
