// The whole program against the real server, with clients of the library
// acting as other people: the connect lines, joins and leaves, messages, and
// the reconnection after the server is killed and started again.
#include "testing/murmur.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app_harness.h"
#include "quorle/channel.h"
#include "quorle/user.h"
#include "testing/scripted.h"
#include "tolvan/io/profile.h"

namespace tolvantest {
namespace {

using namespace std::chrono_literals;

int CountLines(App& app, const std::string& text) {
  int n = 0;
  for (const auto& l : app.OutputLines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(RealServer, PeopleMessagesAndAReconnectionAfterTheServerIsKilled) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  AppOptions o;
  o.address = srv.Address();
  o.username = "tolvan-a";
  auto started = App::Start(o);
  ASSERT_TRUE(started) << started.error().Message();
  auto& app = **started;
  const std::string port = std::to_string(srv.Port());
  ASSERT_TRUE(app.WaitForOutput("] Connected to 127.0.0.1:" + port)) << app.Dump();
  EXPECT_TRUE(app.WaitForOutput("] Welcome message: Welcome to the Tolvan test server"));

  auto bob = srv.Dial("bob");
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_TRUE(app.WaitForOutput("] bob joined Root"));
  quorle::UserPtr me;
  quorle::ChannelPtr root;
  ASSERT_TRUE(App::WaitUntil([&] {
    (*bob)->Do([&] {
      for (const auto& [s, u] : (*bob)->Users)
        if (u->Name == "tolvan-a") me = u;
      if ((*bob)->Self) root = (*bob)->Self->Channel;
    });
    return me && root;
  }));
  root->Send("hello <b>all</b>", false);
  me->Send("just you &amp; me");
  EXPECT_TRUE(app.WaitForOutput("] bob: hello all"));
  EXPECT_TRUE(app.WaitForOutput("] pm/bob/tolvan-a: just you & me"));
  // The screen shows them too (the output view is the main area).
  EXPECT_TRUE(app.WaitForText("bob: hello all")) << app.Dump();
  (void)(*bob)->Disconnect();
  EXPECT_TRUE(app.WaitForOutput("] bob left Root"));

  // Killed: the connection breaks; started again on the same port: the
  // program is back within the reconnection interval.
  ASSERT_EQ(::kill(srv.Pid(), SIGKILL), 0);
  EXPECT_TRUE(app.WaitForOutput("] Disconnected: connection error")) << app.Dump();
  ASSERT_TRUE(srv.Restart()) << srv.Log();
  EXPECT_TRUE(App::WaitUntil([&] { return CountLines(app, "] Connected to 127.0.0.1:" + port) == 2; }))
      << app.Dump();
  EXPECT_TRUE(App::WaitUntil([&] {
    return app
        .OnLoop([](tolvan::Tolvan& t) { return t.session().Connected() && t.session().Stream() != nullptr; })
        .value_or(false);
  }));
  ASSERT_TRUE(app.Quit());
  EXPECT_EQ(app.ExitStatus(), 0);
}

}  // namespace
}  // namespace tolvantest

namespace tolvantest {
namespace {

// What the program holds for a user of its current connection (nullopt
// while the user is not there): boost and volume of the user record.
std::optional<std::pair<uint16_t, float>> Playback(App& app, const std::string& name) {
  return app
      .OnLoop([name](tolvan::Tolvan& t) -> std::optional<std::pair<uint16_t, float>> {
        std::optional<std::pair<uint16_t, float>> out;
        if (!t.session().Client() || !t.session().Connected()) return out;
        t.session().Client()->Do([&] {
          for (const auto& [s, u] : t.session().Client()->Users)
            if (u->Name == name) out = std::pair{u->Boost.load(), u->Volume.load()};
        });
        return out;
      })
      .value_or(std::nullopt);
}

// A user's stored volume (from the file, as the volume keys store it)
// reaches their record when they appear, and again on the connection that
// replaces a lost one.
TEST(RealServer, StoredVolumesAreAppliedAgainAfterAReconnection) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  AppOptions o;
  o.address = srv.Address();
  o.username = "tolvan-v";
  o.configYAML = "servers:\n  - host: localhost\n    port: " + std::to_string(srv.Port()) +
                 "\n    users:\n      - username: bob\n        boost: 3\n        volume: 0.4\n";
  auto started = App::Start(o);
  ASSERT_TRUE(started) << started.error().Message();
  auto& app = **started;
  ASSERT_TRUE(app.WaitForOutput("] Connected to 127.0.0.1:")) << app.Dump();
  const std::pair<uint16_t, float> stored{3, 0.4f};
  {
    auto bob = srv.Dial("bob");
    ASSERT_TRUE(bob) << bob.error().Message();
    EXPECT_TRUE(App::WaitUntil([&] { return Playback(app, "bob") == stored; })) << "first connection";
    quorletest::Hangup(*bob);
  }
  ASSERT_EQ(::kill(srv.Pid(), SIGKILL), 0);
  EXPECT_TRUE(app.WaitForOutput("] Disconnected: connection error")) << app.Dump();
  ASSERT_TRUE(srv.Restart()) << srv.Log();
  EXPECT_TRUE(App::WaitUntil([&] { return CountLines(app, "] Connected to 127.0.0.1:") == 2; }))
      << app.Dump();
  auto bob = srv.Dial("bob");
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_TRUE(App::WaitUntil([&] { return Playback(app, "bob") == stored; })) << "after the reconnection";
  quorletest::Hangup(*bob);
  ASSERT_TRUE(app.Quit());
}

}  // namespace
}  // namespace tolvantest

namespace tolvantest {
namespace {

// The profiling page says which way voice goes: by UDP once the server's
// pings come back, through the connection with "forcetunnel: true".
TEST(RealServer, TheProfilingPageShowsTheVoiceTransport) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  struct Case {
    std::optional<std::string> config;
    std::string line;
  };
  const Case cases[] = {{std::nullopt, "voice: UDP, ping "}, {"forcetunnel: true\n", "voice: TLS tunnel\n"}};
  for (const auto& c : cases) {
    AppOptions o;
    o.address = (*server)->Address();
    o.username = "tolvan-transport";
    o.configYAML = c.config;
    auto started = App::StartConnected(o);
    ASSERT_TRUE(started) << started.error().Message();
    auto& app = **started;
    EXPECT_TRUE(App::WaitUntil([&] { return tolvan::ProcessFigures().find(c.line) != std::string::npos; }))
        << tolvan::ProcessFigures();
    // With what the client was told, so that a failure shows whether the
    // setting or the transport went wrong.
    auto seen = app.OnLoop([](tolvan::Tolvan& t) {
      const auto& client = t.session().Client();
      return std::pair{client->DatagramFigures(), client->Config->ForceTunnel};
    });
    ASSERT_TRUE(seen);
    const auto& [figures, forced] = *seen;
    const std::string told = fmt::format("ForceTunnel {}, {} pings back; the page: {}", forced,
                                         figures.PingsBack, tolvan::ProcessFigures());
    if (c.config) {
      EXPECT_EQ(figures.Sent, 0u) << "forced to the tunnel: not a datagram (" << told << ")";
    } else {
      EXPECT_GT(figures.Sent, 0u) << told;
    }
  }
}

// The own user as the SuperUser sees it, once it is there.
quorle::UserPtr Find(quorle::Client& admin, const std::string& name) {
  quorle::UserPtr u;
  (void)App::WaitUntil([&] {
    admin.Do([&] {
      for (const auto& [s, user] : admin.Users)
        if (user->Name == name) u = user;
    });
    return u != nullptr;
  });
  return u;
}

// The program connected as name to a server of its own (reconnection
// interval as given), and that user as the server's SuperUser sees it.
struct Removal {
  std::unique_ptr<quorletest::MurmurServer> server;
  std::unique_ptr<App> app;
  std::shared_ptr<quorle::Client> admin;
  quorle::UserPtr user;
  ~Removal() {
    user.reset();
    quorletest::Hangup(admin);
  }
};
std::unique_ptr<Removal> ConnectForRemoval(const std::string& name, std::chrono::nanoseconds interval) {
  auto r = std::make_unique<Removal>();
  auto server = quorletest::MurmurServer::Start();
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return nullptr;
  }
  r->server = std::move(*server);
  AppOptions o;
  o.address = r->server->Address();
  o.username = name;
  o.limits = {3s, 5s, interval};
  auto started = App::Start(o);
  if (!started || !(*started)->WaitForOutput("] Connected to ")) {
    ADD_FAILURE() << "the program did not connect";
    return nullptr;
  }
  r->app = std::move(*started);
  auto admin = r->server->DialSuperUser();
  if (!admin) {
    ADD_FAILURE() << admin.error().Message();
    return nullptr;
  }
  r->admin = std::move(*admin);
  r->user = Find(*r->admin, name);
  if (!r->user) ADD_FAILURE() << name << " is not on the server";
  return r->user ? std::move(r) : nullptr;
}

TEST(RealServer, AKickSaysWhoAndWhyAndTheNextAttemptWaitsTheInterval) {
  auto r = ConnectForRemoval("kicked", 2s);
  ASSERT_TRUE(r);
  auto& app = *r->app;
  r->user->Kick("mind your <b>language</b>");
  ASSERT_TRUE(app.WaitForOutput("] Kicked by SuperUser: mind your language")) << app.Dump();
  const auto kicked = std::chrono::steady_clock::now();
  // Not back at once (as it was before, within a second), but after the
  // interval.
  ASSERT_TRUE(App::WaitUntil([&] { return CountLines(app, "] Connected to ") == 2; }, 30s)) << app.Dump();
  EXPECT_GE(std::chrono::steady_clock::now() - kicked, 1500ms);
}

TEST(RealServer, ABanIsSaidOnceAndTheAttemptsGoOnQuietly) {
  auto r = ConnectForRemoval("banned", 300ms);
  ASSERT_TRUE(r);
  auto& app = *r->app;
  auto& srv = *r->server;
  r->user->Ban("go away");
  ASSERT_TRUE(app.WaitForOutput("] Banned by SuperUser: go away")) << app.Dump();
  // The refusal of the first attempt is said; the next ones (every 300 ms
  // here) are refused the same way and say nothing more.
  const auto refusals = [&] {
    int n = 0;
    bool after = false;
    for (const auto& l : app.OutputLines()) {
      if (l.find("] Banned by SuperUser") != std::string::npos)
        after = true;
      else if (after && l.find("] Disconnected") == std::string::npos)
        ++n;
    }
    return n;
  };
  ASSERT_TRUE(App::WaitUntil([&] { return refusals() >= 1; }, 20s)) << app.Dump();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(refusals(), 1) << app.Dump();
  EXPECT_FALSE(app.Exited());
  EXPECT_EQ(CountLines(app, "] Connected to "), 1) << app.Dump();
  // The attempts did go on: the server turned each one away.
  const std::string log = srv.Log();
  int turnedAway = 0;
  for (size_t at = log.find("Ignoring connection"); at != std::string::npos;
       at = log.find("Ignoring connection", at + 1))
    ++turnedAway;
  EXPECT_GE(turnedAway, 2) << log;
}

}  // namespace
}  // namespace tolvantest
