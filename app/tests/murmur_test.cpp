// The whole program against the real server, with clients of the library
// acting as other people: the connect lines, joins and leaves, messages, and
// the reconnection after the server is killed and started again.
#include "testing/murmur.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "app_harness.h"
#include "quorle/channel.h"
#include "quorle/user.h"

namespace tolvantest {
namespace {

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
    return app.OnLoop([](tolvan::Tolvan& t) { return t.Connected && t.Stream != nullptr; }).value_or(false);
  }));
  ASSERT_TRUE(app.Quit());
  EXPECT_EQ(app.ExitStatus(), 0);
}

}  // namespace
}  // namespace tolvantest
