// Start-up of the real program, run as a child without a terminal: the exit
// statuses, what is printed where, the configuration file it writes, and the
// checks that end it before the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing/files.h"
#include "base/unique_fd.h"
#include "run_program.h"
#include "testing/testca.h"

namespace tolvantest {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quorletest::TempDir::Make("tolvan-startup");
    ASSERT_TRUE(d) << d.error().Message();
    dir_.emplace(std::move(*d));
    cfg_ = dir_->Path() + "/tolvan.yaml";
  }
  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }
  // The child's environment: its own HOME, no password, OpenAL quiet unless
  // a case says otherwise. OpenAL gets only its null backend: the listing's
  // lines are the subject here, and the sound server backend would start
  // threads in a library the thread sanitizer cannot see into, whose
  // reports would land on the standard error the tests read.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir_->Path()}, {"ALSOFT_DRIVERS", "null"}};
  }
  ProgramRun Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    auto e = Env();
    for (auto& [k, v] : env) e[k] = v;
    return RunProgram(TOLVAN_PATH, args, e);
  }

  std::optional<quorletest::TempDir> dir_;
  std::string cfg_;
};

TEST_F(Startup, ExitStatusesAndWhereTheTextsGo) {
  ASSERT_TRUE(quorletest::WriteFile(Path("bad.yaml"), "hotkeys: [\n"));
  ASSERT_TRUE(quorletest::WriteFile(Path("unknown.yaml"), "nosuchkey: 1\n"));
  ASSERT_TRUE(
      quorletest::WriteFile(Path("notify.yaml"), "username: a\nnotifycommand: notify-send 'tolvan %what\n"));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string errStarts;  // standard error starts with this
    std::string outStarts;  // standard output starts with this ("" = empty)
    bool configWritten;
  } cases[] = {
      {"help", {"-h"}, 0, "Usage of tolvan:\n", "", false},
      {"help, two dashes", {"--help", "-config", cfg_}, 0, "Usage of tolvan:\n", "", false},
      {"unknown option",
       {"-nosuch"},
       2,
       "flag provided but not defined: -nosuch\nUsage of tolvan:\n",
       "",
       false},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config\nUsage of tolvan:\n", "", false},
      {"bad integer",
       {"-buffers=many"},
       2,
       "invalid value \"many\" for flag -buffers: parse error\nUsage of tolvan:",
       "",
       false},
      {"device listing", {"-config", cfg_, "-list_devices"}, 0, "", "All outputs:\n", false},
      {"malformed configuration, before any listing",
       {"-config", Path("bad.yaml"), "-list_devices"},
       1,
       "Error parsing \"" + Path("bad.yaml") + "\".\n",
       "",
       false},
      {"unknown configuration key",
       {"-config", Path("unknown.yaml")},
       1,
       "Error parsing \"" + Path("unknown.yaml") + "\".\n",
       "",
       false},
      {"notification command with a quote left open, before anything runs",
       {"-config", Path("notify.yaml")},
       1,
       "Error parsing \"" + Path("notify.yaml") +
           "\".\nline 2: \"notifycommand\": an apostrophe is not closed\n",
       "",
       false},
      {"FIFO in a folder that does not exist, after the save",
       {"-config", cfg_, "-fifo", Path("no/such/fifo")},
       1,
       "",
       "",
       true},
      {"no terminal, after the save",
       {"-config", cfg_, "-server", "127.0.0.1:1"},
       1,
       "tolvan: cannot open the terminal: ",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(cfg_.c_str());
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStarts)) << r.err;
    if (c.errStarts.empty() && c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
    if (c.status == 1) {
      EXPECT_NE(r.err, "") << "a failure says why";
    }
    if (c.outStarts.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.starts_with(c.outStarts)) << r.out;
    }
    EXPECT_EQ(Exists(cfg_), c.configWritten);
  }
}

TEST_F(Startup, PortCompletionIsWrittenBackOnlyToTheDefaultServer) {
  // The FIFO's failure ends the program right after the save (steps 10, 14).
  const std::string fifo = Path("missing/fifo");
  struct Case {
    std::string what;
    std::string defaultServer;
    std::vector<std::string> extra;
    std::string stored;
  } cases[] = {
      {"no port: completed and stored", "example", {}, "defaultserver: example:64738"},
      {"a port: unchanged", "example:1234", {}, "defaultserver: example:1234"},
      {"a colon anywhere: unchanged", "::1", {}, "defaultserver: ::1"},
      {"a bracketed IPv6 address without a port: completed", "[::1]", {}, "[::1]:64738"},
      {"a server given: the default stays as it was",
       "example",
       {"-server", "other"},
       "defaultserver: example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(quorletest::WriteFile(cfg_, "defaultserver: \"" + c.defaultServer + "\"\n"));
    std::vector<std::string> args = {"-config", cfg_, "-fifo", fifo};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string saved = basetest::ReadAll(cfg_);
    EXPECT_NE(saved.find(c.stored), std::string::npos) << saved;
    // A first save fills every default in.
    EXPECT_NE(saved.find("hotkeys:"), std::string::npos) << saved;
  }
}

TEST_F(Startup, KeyPairIsCheckedBeforeTheScreen) {
  auto a = quorletest::MakeSelfSigned(dir_->Path(), "a", "a");
  auto b = quorletest::MakeSelfSigned(dir_->Path(), "b", "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(quorletest::WriteFile(Path("mismatch.pem"), a->certPem + b->keyPem));
  struct Case {
    std::string what;
    std::string file;
    std::string errStarts;
  } cases[] = {
      {"certificate only", a->certFile, "tls: loading key " + a->certFile + ": "},
      {"key only", a->keyFile, "tls: loading certificate " + a->keyFile + ": "},
      {"missing file", Path("none.pem"), "tls: loading certificate " + Path("none.pem") + ": "},
      // OpenSSL checks the match as it loads the key.
      {"key of another certificate", Path("mismatch.pem"), "tls: loading key " + Path("mismatch.pem") + ": "},
      // A good pair passes the check: the program goes on to the screen.
      {"good pair", a->pemFile, "tolvan: cannot open the terminal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Run({"-config", cfg_, "-certificate", c.file, "-server", "127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.errStarts)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

TEST_F(Startup, ASecondInstanceOnTheSameConfigurationIsRefused) {
  // The running instance's lock, held here.
  base::UniqueFd held(::open((cfg_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const auto r = Run({"-config", cfg_, "-server", "127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tolvan: " + cfg_ + " is in use by another tolvan\n");
  EXPECT_FALSE(Exists(cfg_)) << "the file was written";
  // Once it lets go, a start gets as far as the terminal.
  held.reset();
  const auto again = Run({"-config", cfg_, "-server", "127.0.0.1:1"});
  EXPECT_TRUE(again.err.starts_with("tolvan: cannot open the terminal: ")) << again.err;
}

TEST_F(Startup, TheIdentityIsMadeBesideTheConfigurationUnlessOneIsGiven) {
  const std::string made = Path("tolvan-identity.pem");
  auto given = quorletest::MakeSelfSigned(dir_->Path(), "given", "given");
  ASSERT_TRUE(given);
  // -certificate: that pair, and nothing made or named.
  auto r = Run({"-config", cfg_, "-certificate", given->pemFile, "-server", "127.0.0.1:1"});
  EXPECT_TRUE(r.err.starts_with("tolvan: cannot open the terminal: ")) << r.err;
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(basetest::ReadAll(cfg_).find("identity:"), std::string::npos);
  // Without: made once, named, kept at the next start.
  ::unlink(cfg_.c_str());
  r = Run({"-config", cfg_, "-server", "127.0.0.1:1"});
  EXPECT_TRUE(r.err.starts_with("tolvan: cannot open the terminal: ")) << r.err;
  ASSERT_TRUE(Exists(made));
  const std::string pem = basetest::ReadAll(made);
  EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(basetest::ReadAll(cfg_).find("identity: " + made), std::string::npos) << basetest::ReadAll(cfg_);
  r = Run({"-config", cfg_, "-server", "127.0.0.1:1"});
  EXPECT_EQ(basetest::ReadAll(made), pem) << "the identity was made again";
  // A named identity that is gone is an error naming it, never replaced.
  ::unlink(made.c_str());
  r = Run({"-config", cfg_, "-server", "127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tls: loading certificate " + made + ": ")) << r.err;
  EXPECT_FALSE(Exists(made));
}

TEST_F(Startup, OpenALLogLevelIsZeroUnlessSet) {
  struct Case {
    std::optional<std::string> level;
    bool logs;
  } cases[] = {{std::nullopt, false}, {"", false}, {"3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.value_or("(unset)"));
    std::map<std::string, std::string> env;
    if (c.level) env["ALSOFT_LOGLEVEL"] = *c.level;
    const auto r = Run({"-config", cfg_, "-list_devices"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(!r.err.empty(), c.logs) << r.err;
  }
}

// The configuration's playback period reaches the OpenAL configuration the
// program names for itself: OpenAL's own log (level 3) lists the values it
// found in each file it loaded. A file named in ALSOFT_CONF stands instead.
TEST_F(Startup, PlaybackPeriodGoesToTheOpenALConfigurationUnlessOneIsNamed) {
  const std::string named = Path("alsoft.conf");
  ASSERT_TRUE(quorletest::WriteFile(named, "[general]\nperiod_size = 2048\nperiods = 4\n"));
  struct Case {
    std::string what;
    std::string settings;  // the configuration file's
    std::string alsoftConf;
    std::string file;  // the file OpenAL loads last
    std::string periodSize, periods;
  } cases[] = {
      {"the defaults", "", "", "/proc/self/fd/", "480", "3"},
      {"a longer period", "playbackperiod: 960\n", "", "/proc/self/fd/", "960", "3"},
      {"more of them", "playbackperiods: 4\n", "", "/proc/self/fd/", "480", "4"},
      {"both", "playbackperiod: 1024\nplaybackperiods: 2\n", "", "/proc/self/fd/", "1024", "2"},
      {"a named file", "playbackperiod: 960\n", named, named, "2048", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(quorletest::WriteFile(cfg_, c.settings));
    const auto r =
        Run({"-config", cfg_, "-list_devices"}, {{"ALSOFT_LOGLEVEL", "3"}, {"ALSOFT_CONF", c.alsoftConf}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The values found in the last file loaded.
    std::istringstream in(r.err);
    std::string file, periodSize, periods;
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find("Loading config "); at != std::string::npos) {
        file = line.substr(at + 15);
        periodSize.clear();
        periods.clear();
      }
      if (line.find("found 'period_size' = '") != std::string::npos)
        periodSize = line.substr(line.rfind(" = ") + 3);
      if (line.find("found 'periods' = '") != std::string::npos) periods = line.substr(line.rfind(" = ") + 3);
    }
    EXPECT_TRUE(file.starts_with(c.file)) << file;
    EXPECT_EQ(periodSize, "'" + c.periodSize + "'") << r.err;
    EXPECT_EQ(periods, "'" + c.periods + "'") << r.err;
  }
  // A value OpenAL would not take stops the program before anything runs.
  ASSERT_TRUE(quorletest::WriteFile(cfg_, "username: a\nplaybackperiod: 10\n"));
  const auto r = Run({"-config", cfg_, "-list_devices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error parsing \"" + cfg_ + "\".\nline 2: \"playbackperiod\": 10 is out of range (64 to 8192)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvantest
