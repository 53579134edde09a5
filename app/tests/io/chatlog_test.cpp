// The chat log: where it goes, what a line becomes, the history, and
// failures shown once.
#include "tolvan/io/chatlog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "base/testing/limits.h"

namespace {

namespace fs = std::filesystem;
using tolvan::ChatLog;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/chatlog-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
};

// A time on a given local day and hour.
std::time_t localTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Failure reports as the log task hands them out.
struct Reports {
  std::mutex mu;
  std::vector<std::string> texts;
  ChatLog::FailureReport sink() {
    return [this](std::string t) {
      std::lock_guard lk(mu);
      texts.push_back(std::move(t));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return texts;
  }
};

TEST(ChatLogRoot, FromTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: an error
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/tolvan/logs"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/tolvan/logs"},
      // a relative XDG_DATA_HOME is not to be used
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/tolvan/logs"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/tolvan/logs"},
      {{{"HOME", "relative"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = tolvan::ChatLogRoot([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.want) {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(ServerFolderName, IsOneHarmlessPathComponent) {
  const struct {
    std::string address;
    const char* want;
  } cases[] = {
      {"localhost:64738", "localhost%3A64738"},
      {"voice.example.org:1234", "voice.example.org%3A1234"},
      {"[2001:db8::1]:64738", "%5B2001%3Adb8%3A%3A1%5D%3A64738"},
      {"..", "%2E."},
      {".", "%2E"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {"a/b", "a%2Fb"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"\x1b]0;x\x07", "%1B%5D0%3Bx%07"},
      {"", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvan::ServerFolderName(c.address), c.want) << c.address;

  // Long names are cut, and two that share the first 200 bytes stay apart.
  const std::string a = std::string(200, 'x') + "a", b = std::string(200, 'x') + "b";
  const std::string pct(100, '/');
  for (const std::string& s : {a, b, pct}) {
    const std::string name = tolvan::ServerFolderName(s);
    EXPECT_LE(name.size(), 128u);
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
  EXPECT_NE(tolvan::ServerFolderName(a), tolvan::ServerFolderName(b));
}

TEST(HistoryLine, MarksEachLine) {
  EXPECT_EQ(tolvan::HistoryLine("2026-12-21", "[21:30:05] bob: hi"),
            "[2026-12-21 21:30:05] (history) bob: hi");
  EXPECT_EQ(tolvan::HistoryLine("2026-12-21", "no stamp"), "(history) no stamp");
  EXPECT_EQ(tolvan::HistoryLine("2026-12-21", "[21:30] x"), "(history) [21:30] x");
  EXPECT_EQ(tolvan::HistoryLine("2026-12-21", ""), "(history) ");
}

TEST(ChatLog, WritesEachLineSafelyToTheServersFileOfItsDay) {
  Scratch s;
  const mode_t old = ::umask(0);  // the modes are the log's own, not the umask's
  Reports reports;
  {
    ChatLog log((s.dir / "data/tolvan/logs").string(), reports.sink());
    const std::time_t day1 = localTime(2026, 12, 21, 23, 59, 58);
    const std::time_t day2 = localTime(2026, 12, 22, 0, 0, 1);
    log.Append("localhost:64738", "[23:59:58] alice: hi", day1);
    log.Append("localhost:64738", "[23:59:59] mallory: \x1b]52;c;x\x07 two\nlines \xff", day1);
    log.Append("localhost:64738", "[00:00:01] alice: a new day", day2);
    log.Append("../other", "[00:00:01] elsewhere", day2);
    log.Flush();
  }
  ::umask(old);
  const fs::path server = s.dir / "data/tolvan/logs/localhost%3A64738";
  EXPECT_EQ(basetest::ReadAll(server / "2026-12-21.log"),
            "[23:59:58] alice: hi\n"
            "[23:59:59] mallory: \xe2\x90\x9b]52;c;x\xe2\x90\x87 two\xe2\x90\x8alines \xef\xbf\xbd\n");
  EXPECT_EQ(basetest::ReadAll(server / "2026-12-22.log"), "[00:00:01] alice: a new day\n");
  EXPECT_EQ(basetest::ReadAll(s.dir / "data/tolvan/logs/%2E.%2Fother/2026-12-22.log"),
            "[00:00:01] elsewhere\n");
  for (const fs::path& d : {s.dir / "data", s.dir / "data/tolvan", s.dir / "data/tolvan/logs", server})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(server / "2026-12-21.log"), 0600u);
  EXPECT_EQ(modeOf(server / "2026-12-22.log"), 0600u);
  EXPECT_TRUE(reports.get().empty());
}

TEST(ChatLog, AnExistingFileIsAppendedToAndMadePrivate) {
  Scratch s;
  const fs::path server = s.dir / "localhost%3A1";
  fs::create_directories(server);
  basetest::WriteAll((server / "2026-12-21.log").string(), "[10:00:00] earlier\n");
  ::chmod((server / "2026-12-21.log").c_str(), 0644);
  {
    ChatLog log(s.dir.string(), nullptr);
    log.Append("localhost:1", "[11:00:00] later", localTime(2026, 12, 21, 11, 0, 0));
    log.Flush();
  }
  EXPECT_EQ(basetest::ReadAll(server / "2026-12-21.log"), "[10:00:00] earlier\n[11:00:00] later\n");
  EXPECT_EQ(modeOf(server / "2026-12-21.log"), 0600u);
}

TEST(ChatLog, HistoryIsTheLastLinesAcrossDaysOldestFirst) {
  Scratch s;
  std::vector<std::string> written;
  {
    ChatLog log(s.dir.string(), nullptr);
    for (int day = 19; day <= 21; ++day) {
      for (int i = 0; i < 30; ++i) {
        const std::string line = fmt::format("[12:{:02}:00] day {} line {}", i, day, i);
        log.Append("h:1", line, localTime(2026, 12, day, 12, i, 0));
        written.push_back(fmt::format("[2026-12-{} 12:{:02}:00] (history) day {} line {}", day, i, day, i));
      }
    }
    // Another server's lines are not this one's history.
    log.Append("h:2", "[13:00:00] other server", localTime(2026, 12, 22, 13, 0, 0));
    // A file that is not a day's log is not read.
    log.Flush();
    basetest::WriteAll((s.dir / "h%3A1/notes.txt").string(), "not a log\n");

    std::promise<std::vector<std::string>> got;
    log.RequestHistory("h:1", 50, [&](std::vector<std::string> lines) { got.set_value(std::move(lines)); });
    EXPECT_EQ(got.get_future().get(), std::vector<std::string>(written.end() - 50, written.end()));
  }
  // Fewer lines than asked for, none, a folder that does not exist.
  EXPECT_EQ(tolvan::ReadHistory((s.dir / "h%3A1").string(), 1000).size(), 90u);
  EXPECT_TRUE(tolvan::ReadHistory((s.dir / "h%3A1").string(), 0).empty());
  EXPECT_TRUE(tolvan::ReadHistory((s.dir / "nowhere").string(), 50).empty());
  // A small budget gives fewer lines, but never a cut one.
  const auto few = tolvan::ReadHistory((s.dir / "h%3A1").string(), 50, 100);
  ASSERT_FALSE(few.empty());
  EXPECT_LT(few.size(), 50u);
  EXPECT_EQ(few, std::vector<std::string>(written.end() - static_cast<ptrdiff_t>(few.size()), written.end()));
}

// A log folder that cannot be made (its parent is a file, which stops root
// too), then a file that may not grow (RLIMIT_FSIZE, which root obeys as
// well): each run of failures is reported once, and the lines after a
// failure are still tried.
TEST(ChatLog, AFailureIsReportedOnceAndTheLogGoesOn) {
  Scratch s;
  Reports reports;
  const std::time_t when = localTime(2026, 12, 21, 12, 0, 0);
  basetest::WriteAll((s.dir / "blocked").string(), "a file where the folder would be\n");
  {
    ChatLog log((s.dir / "blocked/logs").string(), reports.sink());
    for (int i = 0; i < 20; ++i) log.Append("h:1", fmt::format("[12:00:00] line {}", i), when);
    log.Flush();
    ASSERT_EQ(reports.get().size(), 1u);
    EXPECT_EQ(reports.get()[0], "Chat log: cannot write " + (s.dir / "blocked/logs/h%3A1").string() +
                                    ": not a directory; the chat goes on without it");
    // The way is free again: the next line is written.
    fs::remove(s.dir / "blocked");
    log.Append("h:1", "[12:00:00] written", when);
    log.Flush();
    EXPECT_EQ(basetest::ReadAll(s.dir / "blocked/logs/h%3A1/2026-12-21.log"), "[12:00:00] written\n");
    EXPECT_EQ(reports.get().size(), 1u);

    // A file that may not grow past 64 bytes.
    ASSERT_TRUE(basetest::WithFileSizeLimit(64, [&] {
      for (int i = 0; i < 20; ++i) log.Append("h:1", fmt::format("[12:00:00] a longer line {}", i), when);
      log.Flush();
    }));
    ASSERT_EQ(reports.get().size(), 2u);
    EXPECT_EQ(reports.get()[1], "Chat log: cannot write " +
                                    (s.dir / "blocked/logs/h%3A1/2026-12-21.log").string() +
                                    ": file too large; the chat goes on without it");
  }
}

TEST(ChatLog, AStalledDiskDropsTheNewestLinesAndCountsThem) {
  Scratch s;
  const std::time_t when = localTime(2026, 12, 21, 12, 0, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    ChatLog log(s.dir.string(), nullptr);
    // The history callback runs on the log task: holding it there stands in
    // for a write that does not return.
    log.RequestHistory("h:1", 1, [released](std::vector<std::string>) { released.wait(); });
    for (size_t i = 0; i < ChatLog::kQueueLimit + 10; ++i)
      log.Append("h:1", fmt::format("[12:00:00] {}", i), when);
    EXPECT_EQ(log.Dropped(), 10u);
    release.set_value();
    log.Flush();
  }
  const std::string text = basetest::ReadAll(s.dir / "h%3A1/2026-12-21.log");
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), ChatLog::kQueueLimit);
  EXPECT_TRUE(text.ends_with(fmt::format("[12:00:00] {}\n", ChatLog::kQueueLimit - 1)));
}

}  // namespace
