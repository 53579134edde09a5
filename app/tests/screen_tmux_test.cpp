// The real program in a private tmux server against the real server: the
// first screen row by row, the focus key, and a peer whose name and message
// are full of escape sequences (OSC title and clipboard, CSI, DCS, 8-bit
// C1): the pane shows them drawn visibly and its title stays as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "testing/murmur.h"
#include "testing/testca.h"

#ifndef TOLVAN_BINARY
#error "TOLVAN_BINARY must name the program"
#endif

namespace {

using namespace std::chrono_literals;

// Wraps text in single quotes for a POSIX shell. An embedded quote closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

class Tmux {
 public:
  // The process id keeps test processes running at the same time on separate tmux servers. The
  // rest of the name is fixed, so two objects in one process would share a server.
  Tmux() : socket_("tolvan-test-" + std::to_string(getpid()) + "-1") {}
  ~Tmux() {
    if (started_) run("kill-server");
  }
  // args is shell text, so callers quote whatever must stay one word. Output is read to its end
  // before pclose, so tmux cannot block on a full pipe. The result is tmux's exit code, or -1 if
  // popen fails or the shell did not exit normally.
  int run(const std::string& args, std::string* out = nullptr) {
    FILE* p = popen(("tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    std::string text;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) text.append(buf.data(), n);
    const int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // cmd is itself a shell command line. It is quoted once more here because popen's shell strips
  // one layer before tmux hands the rest to a second shell. True means the session was created,
  // not that the program has drawn anything.
  bool Start(const std::string& cmd) {
    started_ = run("new-session -d -x 80 -y 24 -s t " + quote(cmd)) == 0;
    return started_;
  }
  // The newline ending the last row adds no extra element, so a full capture gives 24 entries; a
  // failed one gives none.
  std::vector<std::string> Rows() {
    std::string s;
    run("capture-pane -p -t t", &s);
    std::vector<std::string> r;
    std::stringstream ss(s);
    for (std::string line; std::getline(ss, line);) r.push_back(line);
    return r;
  }
  std::string Screen() {
    std::string s;
    for (const auto& r : Rows()) s += r + "\n";
    return s;
  }
  std::string Title() {
    std::string t;
    run("display-message -p -t t '#{pane_title}'", &t);
    return t;
  }
  // Polls the visible pane, so text must fit on one row: Screen puts a newline after each.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The session ends with the program in its only pane, after which has-session fails.
  bool WaitGone(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (run("has-session -t t") != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Keys(const std::string& k) { run("send-keys -t t " + k); }

 private:
  std::string socket_;
  bool started_ = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ScreenTmux, FirstScreenFocusAndEscapeSequencesFromAPeer) {
  quorletest::MurmurOptions mo;
  mo.ini = {{"username", ".*"}};
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  // The literal is split because a hex escape takes every hex digit after it: unsplit, \x9b would
  // swallow the 2. The bytes c2 9b are U+009B, the one-character form of CSI.
  const std::string name =
      "ev\x1b]0;t\x07\x1b[31m\xc2\x9b"
      "2J";
  auto evil = (*server)->Dial(name);
  ASSERT_TRUE(evil) << evil.error().Message();
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  const std::string err = dir->Path() + "/stderr";
  Tmux tmux;
  ASSERT_TRUE(tmux.Start("env TERM=screen " + quote(TOLVAN_BINARY) + " -server " +
                         quote((*server)->Address()) + " -username watcher -config " +
                         quote(dir->Path() + "/tolvan.yaml") + " 2>" + quote(err)));
  const std::string title = tmux.Title();
  ASSERT_TRUE(tmux.WaitFor("[Root]")) << tmux.Screen();
  auto rows = tmux.Rows();
  ASSERT_EQ(rows.size(), 24u) << tmux.Screen();
  EXPECT_EQ(rows[0].rfind("Tolvan", 0), 0u) << rows[0];
  EXPECT_EQ(rows[21], "");
  EXPECT_EQ(rows[22].rfind(" Idle", 0), 0u) << rows[22];
  EXPECT_EQ(rows[23], "[Root]");  // capture-pane drops trailing blanks
  tmux.Keys("-l hello");
  ASSERT_TRUE(tmux.WaitFor("[Root] hello")) << tmux.Screen();

  // The peer's message, full of sequences, to the channel.
  const std::string message =
      "hi \x1b]52;c;aGk=\x07\x1bP1$qm\x1b\\\x1b[2J\xc2\x9d"
      "0;x\xc2\x9c";
  quorle::ChannelPtr root;
  (*evil)->Do([&] { root = (*evil)->Channels.Find({}); });
  ASSERT_TRUE(root);
  root->Send(message, false);
  // ESC (1b) and BEL (07) appear as their control pictures, U+241B and U+2407, while the C1
  // character becomes U+FFFD.
  const std::string shownName = "ev\u241b]0;t\u2407\u241b[31m\ufffd2J";
  EXPECT_TRUE(
      tmux.WaitFor(shownName + ": hi \u241b]52;c;aGk=\u2407\u241bP1$qm\u241b\\\u241b[2J\ufffd0;x\ufffd"))
      << tmux.Screen();
  // The focus key shows the tree, with the peer's name drawn the same way.
  tmux.Keys("Tab");
  EXPECT_TRUE(tmux.WaitFor("#Root")) << tmux.Screen();
  // Two spaces of indent put the peer one level below the root.
  EXPECT_TRUE(tmux.WaitFor("  " + shownName)) << tmux.Screen();
  EXPECT_EQ(tmux.Rows()[1].rfind("#Root", 0), 0u) << tmux.Screen();
  tmux.Keys("Tab");
  EXPECT_TRUE(tmux.WaitFor("hi \u241b]52")) << tmux.Screen();
  EXPECT_EQ(tmux.Title(), title);

  tmux.Keys("F10");
  EXPECT_TRUE(tmux.WaitGone()) << tmux.Screen();
  // Read only after the session has gone, so output written during shutdown counts too.
  EXPECT_EQ(readFile(err), "");
  (void)(*evil)->Disconnect();
}

}  // namespace
