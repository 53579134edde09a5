// The real program in a private tmux server against the real server, with
// a client of the library acting as another person.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "quorle/channel.h"
#include "quorle/user.h"
#include "testing/murmur.h"
#include "testing/testca.h"
#include "tmux_program.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kBackWithin = 24s;
#else
constexpr auto kBackWithin = 16s;
#endif

using tolvantest::Count;
using tolvantest::Slurp;
using tolvantest::Tmux;

TEST(Tmux, ConnectedMessagesReconnectionAndQuit) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  Tmux t(dir->Path());
  const std::string port = std::to_string(srv.Port());
  ASSERT_TRUE(t.Start({"-server", srv.Address(), "-username", "tui", "-password", "sekrit", "-config",
                       dir->Path() + "/tolvan.yaml"}));
  ASSERT_TRUE(t.WaitForText("Connected to 127.0.0.1:" + port)) << t.Screen() << t.Errors();
  EXPECT_TRUE(t.WaitForText("Welcome message: Welcome to the Tolvan test server")) << t.Screen();

  // The password is not readable in the process's argument list.
  const pid_t pid = t.ProgramPid();
  ASSERT_GT(pid, 0);
  const std::string cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("-password"), std::string::npos);
  EXPECT_EQ(cmdline.find("sekrit"), std::string::npos);

  auto bob = srv.Dial("bob");
  ASSERT_TRUE(bob) << bob.error().Message();
  quorle::UserPtr me;
  quorle::ChannelPtr root;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(me && root) && std::chrono::steady_clock::now() < end) {
    (*bob)->Do([&] {
      for (const auto& [s, u] : (*bob)->Users)
        if (u->Name == "tui") me = u;
      if ((*bob)->Self) root = (*bob)->Self->Channel;
    });
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(me && root);
  root->Send("hi <i>everyone</i>", false);
  me->Send("only for you");
  EXPECT_TRUE(t.WaitForText("bob: hi everyone")) << t.Screen();
  EXPECT_TRUE(t.WaitForText("pm/bob/tui: only for you")) << t.Screen();
  (void)(*bob)->Disconnect();

  // Killed, then started again on the same port: back within 16 s (the
  // reconnection interval is 15 s). A sanitised build on a loaded machine
  // may need a few seconds more for the dial itself.
  ASSERT_EQ(::kill(srv.Pid(), SIGKILL), 0);
  EXPECT_TRUE(t.WaitForText("Disconnected: connection error")) << t.Screen();
  ASSERT_TRUE(srv.Restart()) << srv.Log();
  EXPECT_TRUE(t.WaitFor([&](const std::string& s) { return Count(s, "Connected to 127.0.0.1:" + port) == 2; },
                        kBackWithin))
      << t.Screen();

  // The quit key (F10 by default) ends it with status 0 and nothing on
  // standard error.
  ASSERT_EQ(t.run("send-keys -t t F10"), 0);
  EXPECT_EQ(t.WaitStatus(), 0);
  EXPECT_EQ(t.Errors(), "");
  EXPECT_EQ(t.Display("#{alternate_on}"), "0") << "the terminal is restored";
}

TEST(Tmux, WrongServerPasswordEndsWithStatusOneOnARestoredTerminal) {
  quorletest::MurmurOptions mo;
  mo.serverPassword = "right";
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  Tmux t(dir->Path());
  // The password comes from the environment: no option names it. The
  // terminal type is tmux's own, as a user inside tmux has it.
  ASSERT_TRUE(
      t.Start({"-server", (*server)->Address(), "-username", "tui", "-config", dir->Path() + "/tolvan.yaml"},
              {{"TOLVAN_PASSWORD", "wrong"}, {"TERM", "tmux-256color"}}));
  EXPECT_EQ(t.WaitStatus(), 1) << t.Screen();
  const std::string err = t.Errors();
  EXPECT_TRUE(err.starts_with("incorrect server password")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(t.Display("#{alternate_on}"), "0");
  EXPECT_EQ(t.Screen().find("Tolvan"), std::string::npos) << "the program's screen is gone:\n" << t.Screen();
}

}  // namespace
