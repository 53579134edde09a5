// The notification runner: quoting against Python's shlex.quote, which
// placeholders are filled, and real commands run through /bin/sh that record
// what they receive.

#include "tolvan/io/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/testing/test_util.h"
#include "hex_corpus.h"
#include "ptt_test_util.h"

namespace tolvan {
namespace {

using config::testing::ReadAll;
using config::testing::ScratchDir;
using config::testing::WriteAll;
using testing::ProcessGone;
using testing::WaitFor;

TEST(ShellQuote, GivesWhatPythonShlexQuoteGivesOnTheCorpus) {
  int cases = 0;
  for (const auto& c : tolvantest::ReadHexCorpus(TOLVAN_SHELL_QUOTE_GOLDEN)) {
    EXPECT_EQ(shellQuote(c.input), c.want) << "input hex " << c.line.substr(0, c.line.find(' '));
    ++cases;
  }
  // The corpus has every single byte and more; a short read would leave
  // classes of characters unchecked.
  EXPECT_GT(cases, 256);
}

TEST(NotificationCommandLine, FillsOnlyTheCommandsOwnPlaceholders) {
  struct Case {
    const char* name;
    std::string command;
    Notification n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"each placeholder twice",
       "n %event %event %who %who %what %what",
       {"msg", "bob", "hi there"},
       "n msg msg bob bob 'hi there' 'hi there'"},
      {"no placeholders", "true", {"msg", "bob", "x"}, "true"},
      {"empty values", "n %event%who%what", {"", "", ""}, "n ''''''"},
      // Values are never searched for placeholders: only the command's own
      // are filled, each quoted for where it stands.
      {"%what inside who", "n %who", {"join", "%what", "it's"}, "n %what"},
      {"%who inside event", "n %event", {"%who", "bob", ""}, "n %who"},
      {"%what joined to a safe who", "n %who", {"join", "x%what", "b c"}, "n x%what"},
      {"%what inside a quoted who", "n %who %what", {"msg", "a %what", "'; b"}, "n 'a %what' ''\"'\"'; b'"},
      {"placeholder formed across a value", "n %wh%event", {"at", "", "w"}, "n %what"},
      {"placeholder next to text", "x%event%", {"pm", "", ""}, "xpm%"},
      {"NUL taken out", "n %who %what", {"msg", std::string("a\0b", 3), std::string("\0", 1)}, "n ab ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(notificationCommandLine(c.command, c.n), c.want) << c.name;
}

// A command that appends its arguments to a log: the count, then each one,
// every field ended by NUL (no argument can hold one).
class Recorder {
 public:
  Recorder() { WriteAll(script(), "printf '%s\\0' \"$#\" \"$@\" >> \"$0.log\"\n"); }
  std::string Command() const { return "/bin/sh " + script() + " %event %who %what"; }
  std::string Log() const { return ReadAll(script() + ".log"); }
  // The records logged so far, each its list of arguments.
  std::vector<std::vector<std::string>> Records() const {
    std::vector<std::string> fields;
    const std::string log = Log();
    size_t at = 0;
    for (size_t nul; (nul = log.find('\0', at)) != std::string::npos; at = nul + 1)
      fields.push_back(log.substr(at, nul - at));
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < fields.size();) {
      const size_t n = std::stoul(fields[i]);
      if (i + 1 + n > fields.size()) break;
      out.emplace_back(fields.begin() + i + 1, fields.begin() + i + 1 + n);
      i += 1 + n;
    }
    return out;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  std::string script() const { return dir_ / "rec.sh"; }
  ScratchDir dir_;
};

TEST(NotifyRunner, EveryEventAndHostileValueReachesTheCommandAsOneWordEach) {
  const std::vector<Notification> sent = {
      {"connect", "me", "Welcome to <b>the</b> server"},
      {"disconnect", "me", "connection error"},
      {"disconnect", "me", ""},
      {"msg", "bob", "it's <i>fine</i>"},
      {"pm", "Server", "you've got mail"},
      {"join", "alice", "Root"},
      {"leave", "alice", "Root"},
      {"unknown", "alice", "Lobby"},
      {"micup", "me", ""},
      {"micdown", "me", ""},
      {"error", "me", "no tx while disconnected"},
      {"msg", "'; touch pwned; '", "line one\nline two"},
      {"msg", "$(touch pwned)", "`touch pwned`"},
      {"msg", "-rf", "--help"},
      {"msg", "\xff\xfe J\xc3\xbcrgen \xc3", "\x1b[2J"},
      {"msg", "$HOME ${PATH} * ? ~ #", "a\\nb \"q\" 'a'\"'\"'b'"},
      {"join", "%what", "real channel"},
      {"msg", "a %what", "'; touch pwned; '"},
      {"pm", std::string("nul\0inside", 10), "x"},
  };
  Recorder rec;
  {
    NotifyRunner runner(rec.Command());
    for (const auto& n : sent) runner.Notify(n);
    ASSERT_TRUE(WaitFor([&] { return rec.Records().size() >= sent.size(); })) << rec.Log();
    EXPECT_EQ(runner.Dropped(), 0u);
  }
  const auto got = rec.Records();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string who = sent[i].Who;
    std::erase(who, '\0');
    EXPECT_EQ(got[i], (std::vector<std::string>{sent[i].Event, who, sent[i].What})) << "record " << i;
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(rec.Path("pwned")));
}

TEST(NotifyRunner, FullQueueDropsTheNewestAndTheRestRunInOrder) {
  ScratchDir dir;
  const std::string log = dir / "log", started = dir / "started", go = dir / "go";
  // The record "gate" holds the runner until the file "go" exists.
  const std::string command = "if [ %event = gate ]; then : > " + started + "; while [ ! -e " + go +
                              " ]; do sleep 0.02; done; fi; echo %event >> " + log;
  NotifyRunner runner(command);
  runner.Notify({"gate", "", ""});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(started); }));
  // The runner is inside a command that will not end on its own: a Notify
  // that waited for it would hang here.
  const size_t extra = 44;
  for (size_t i = 0; i < NotifyRunner::kQueueCapacity + extra; ++i)
    runner.Notify({std::to_string(i), "", ""});
  EXPECT_EQ(runner.Dropped(), extra);
  WriteAll(go, "");
  std::string want = "gate\n";
  for (size_t i = 0; i < NotifyRunner::kQueueCapacity; ++i) want += std::to_string(i) + "\n";
  ASSERT_TRUE(WaitFor([&] { return ReadAll(log).size() >= want.size(); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadAll(log), want);
  EXPECT_EQ(runner.Dropped(), extra);
}

TEST(NotifyRunner, CommandPastTheTimeLimitEndsWithItsGroupAndTheNextRuns) {
  ScratchDir dir;
  const std::string log = dir / "log", bg = dir / "bg", sh = dir / "sh";
  // "slow" leaves a child of its own in the group and waits forever.
  const std::string command = "if [ %event = slow ]; then sleep 600 & echo $! > " + bg + "; echo $$ > " + sh +
                              "; wait; fi; echo %event >> " + log;
  NotifyRunner runner(command, std::chrono::milliseconds(1000));
  runner.Notify({"slow", "", ""});
  runner.Notify({"after", "", ""});
  ASSERT_TRUE(WaitFor([&] { return ReadAll(log) == "after\n"; })) << ReadAll(log);
  ASSERT_FALSE(ReadAll(bg).empty());
  ASSERT_FALSE(ReadAll(sh).empty());
  const pid_t bgPid = std::stoi(ReadAll(bg)), shPid = std::stoi(ReadAll(sh));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(bgPid); })) << "the group's other child still runs";
  EXPECT_TRUE(ProcessGone(shPid));
}

TEST(NotifyRunner, MissingCommandIsIgnoredAndLaterRecordsStillRun) {
  ScratchDir dir;
  const std::string log = dir / "log";
  NotifyRunner missing(dir / "no-such-notifier" + " %event");
  missing.Notify({"msg", "bob", "hi"});
  NotifyRunner runner("tolvan-no-such-notifier-anywhere %event; echo %event >> " + log);
  runner.Notify({"first", "", ""});
  runner.Notify({"second", "", ""});
  ASSERT_TRUE(WaitFor([&] { return ReadAll(log) == "first\nsecond\n"; })) << ReadAll(log);
}

// This process's children named comm.
std::vector<pid_t> childrenNamed(const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(e.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    // After ") S ": the parent's number.
    if (std::stoi(stat.substr(close + 4)) == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(NotifyRunner, CommandRunsInItsOwnGroupOnTheNullDeviceAndTheDestructorEndsIt) {
  pid_t pid = 0;
  {
    NotifyRunner runner("exec sleep 600");
    runner.Notify({"msg", "", ""});
    runner.Notify({"queued", "", ""});
    ASSERT_TRUE(WaitFor([&] { return childrenNamed("sleep").size() == 1; }));
    pid = childrenNamed("sleep")[0];
    // A process group of its own, and the null device on the standard
    // streams with nothing else open: not this process's files, not the
    // descriptors its own parent left it.
    EXPECT_EQ(::getpgid(pid), pid);
    std::map<std::string, std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds[e.path().filename().string()] = std::filesystem::read_symlink(e.path()).string();
    EXPECT_EQ(fds, (std::map<std::string, std::string>{
                       {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  }
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace tolvan
