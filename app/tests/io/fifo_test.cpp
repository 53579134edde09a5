// The command FIFO: creating the named pipe, what is left alone at the
// path, and the reader's lines, trimming and stopping.

#include "tolvan/io/fifo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/testing/test_util.h"
#include "ptt_test_util.h"

namespace tolvan {
namespace {

using config::testing::ReadAll;
using config::testing::ScratchDir;
using config::testing::WriteAll;
using testing::WaitFor;

// A writer on the pipe, as an outside program would open it.
class Writer {
 public:
  explicit Writer(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Write(std::string_view s) {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

 private:
  int fd_;
};

std::optional<std::string> take(uiterm::CommandQueue& q) {
  std::optional<std::string> got;
  WaitFor([&] { return (got = q.TryRecv()).has_value(); });
  return got;
}

TEST(Fifo, LinesReachTheQueueTrimmedInOrderAndWholeOnly) {
  ScratchDir dir;
  const std::string path = dir / "cmd";
  auto fifo = setup_fifo(path);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  Writer w(path);
  ASSERT_TRUE(w.ok());
  w.Write("micup   \r\n");
  w.Write("micup 5\n\n  \t \r\n");
  // Pieces without a line feed wait for it: only a whole line is taken.
  w.Write("tog");
  w.Write("gle");
  w.Write("\nmicdown\n");
  auto& q = *fifo->Commands;
  EXPECT_EQ(take(q), "micup");
  EXPECT_EQ(take(q), "micup 5");  // the loop's split ignores the rest
  EXPECT_EQ(take(q), "toggle");
  EXPECT_EQ(take(q), "micdown");

  // A line longer than the limit is dropped whole, even across reads; the
  // next one is read as usual.
  w.Write(std::string(kFifoMaxLine, 'x'));
  w.Write("y\nexit\n");
  EXPECT_EQ(take(q), "exit");
  w.Write(std::string(kFifoMaxLine, 'z') + "\n");
  EXPECT_EQ(take(q), std::string(kFifoMaxLine, 'z'));
}

TEST(Fifo, PathIsCreatedAsAPrivateNamedPipeReplacingAnOldOne) {
  ScratchDir dir;
  const std::string path = dir / "cmd";
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  // Held open, the old pipe keeps its inode number from being reused.
  const int oldFd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const mode_t old = ::umask(022);
  auto fifo = setup_fifo(path);
  ::umask(old);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino) << "the old pipe was kept";
  ::close(oldFd);

  auto none = setup_fifo("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Commands);
  EXPECT_FALSE(none->Reader);
}

TEST(Fifo, AnythingButANamedPipeAtThePathIsLeftAloneAndFails) {
  ScratchDir dir;
  const std::string file = dir / "file", sub = dir / "sub", link = dir / "link", target = dir / "target",
                    dangling = dir / "dangling";
  WriteAll(file, "keep me\n");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  // A link to a named pipe is a link, not a pipe: looked at, not followed,
  // and not removed.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {file, file + ": file exists"},
      {sub, sub + ": file exists"},
      {link, link + ": file exists"},
      {dangling, dangling + ": file exists"},
      {dir / "missing" + "/cmd", dir / "missing" + "/cmd: no such file or directory"},
      {file + "/cmd", file + "/cmd: not a directory"},
  };
  for (const auto& c : cases) {
    auto got = setup_fifo(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
  }
  EXPECT_EQ(ReadAll(file), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), target);
  EXPECT_TRUE(std::filesystem::is_fifo(target));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(Fifo, APipeAnotherReaderHoldsIsLeftAloneUntilItLetsGo) {
  ScratchDir dir;
  const std::string path = dir / "cmd";
  std::optional<Fifo> first;
  {
    auto f = setup_fifo(path);
    ASSERT_TRUE(f) << f.error().Message();
    first.emplace(std::move(*f));
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto second = setup_fifo(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), path + ": " + kFifoInUse);
  // The first one's pipe is still the one at the path, and still read.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  Writer w(path);
  ASSERT_TRUE(w.ok());
  w.Write("micup\n");
  auto line = first->Commands->Recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "micup");
  // Once it is gone the pipe is free again.
  first.reset();
  auto third = setup_fifo(path);
  EXPECT_TRUE(third) << third.error().Message();
}

TEST(Fifo, ReaderStopsWhileIdleAndWhileALineWaitsForTheLoop) {
  ScratchDir dir;
  const std::string path = dir / "cmd";
  {
    auto idle = setup_fifo(path);
    ASSERT_TRUE(idle) << idle.error().Message();
  }  // nothing written: the reader waits in poll and must still end

  auto fifo = setup_fifo(path);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  uiterm::Wakeup offered;
  const uint64_t seen = offered.Epoch();
  fifo->Commands->Watch(&offered);
  Writer w(path);
  ASSERT_TRUE(w.ok());
  w.Write("micup\n");
  offered.WaitChange(seen);  // the reader now waits inside Send
  fifo->Stop();              // must return though nobody takes the line
  EXPECT_EQ(fifo->Commands->TryRecv(), std::nullopt) << "the stopped reader left its line behind";
  fifo->Commands->Watch(nullptr);
}

}  // namespace
}  // namespace tolvan
