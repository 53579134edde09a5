// The command FIFO of the real program, run in a private tmux server: the
// lines an outside program writes drive push-to-talk, and "exit" ends the
// program with status 0 and nothing on standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/testing/test_util.h"
#include "ptt_test_util.h"
#include "testing/murmur.h"
#include "tmux_program.h"

namespace tolvan {
namespace {

using config::testing::ReadAll;
using config::testing::ScratchDir;
using testing::WaitFor;

TEST(FifoProgram, LinesDrivePushToTalkAndExitEndsWithStatusZero) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ScratchDir dir;
  const std::string cfg = dir / "tolvan.yaml", fifo = dir / "cmd", log = dir / "notify.log";
  config::testing::WriteAll(cfg, "notifycommand: \"echo %event >> " + log + "\"\n");
  tolvantest::Tmux t(dir.str(), 100, 30);
  ASSERT_TRUE(t.Start({"-config", cfg, "-server", (*server)->Address(), "-username", "fifo-user", "-insecure",
                       "-fifo", fifo}));

  // Connected once the "connect" notification ran; the pipe exists by then.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(log) == "connect\n"; })) << ReadAll(log) << t.Errors();
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  auto write = [&](std::string_view s) {
    ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  write("micup 5\n");             // the rest of the line is ignored
  write("talk\n  micdown \r\n");  // talk releases; micdown then changes nothing
  write("nosuchcommand\n\n");
  write("toggle\n");
  EXPECT_TRUE(WaitFor([&] { return ReadAll(log) == "connect\nmicup\nmicdown\nmicup\n"; })) << ReadAll(log);
  write("ex");  // waits for its line feed
  write("it\n");
  EXPECT_EQ(t.WaitStatus(), 0) << "the program did not end";
  ::close(w);
  EXPECT_EQ(t.Errors(), "");
  // Quitting disconnects: its notification is the last.
  EXPECT_TRUE(WaitFor([&] { return ReadAll(log).ends_with("disconnect\n"); })) << ReadAll(log);
  // The pipe stays for the next start.
  EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
}

}  // namespace
}  // namespace tolvan
