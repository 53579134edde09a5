// Drives the demo program on the real loop and libtermbox inside a private
// tmux server: keys typed with send-keys, resizes, and the screen read back
// with capture-pane.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/tmuxtest.h"

#ifndef UITERM_DEMO
#error "UITERM_DEMO must name the demo program"
#endif

namespace {

using tmuxtest::Quote;

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the program writes to standard error (a sanitizer's report,
    // say) would vanish with the screen; keep it for the end of the test.
    errPath_ = ::testing::TempDir() + "uiterm-test-" + std::to_string(getpid()) + ".stderr";
    const std::string cmd = "env TERM=screen " + Quote(UITERM_DEMO) + " 2>" + Quote(errPath_);
    ASSERT_TRUE(tmux_.Start(cmd, 80, 24));
  }
  void TearDown() override { std::remove(errPath_.c_str()); }
  std::string errors() { return basetest::ReadAll(errPath_); }
  int tmux(const std::string& args, std::string* out = nullptr) { return tmux_.Run(args, out); }
  std::string screen() { return tmux_.Screen(); }
  std::vector<std::string> rows() { return tmux_.Rows(); }
  // Waits until the screen shows the text; a fault fails after a bound
  // instead of hanging.
  bool waitFor(const std::string& text) {
    if (tmux_.WaitForText(text, std::chrono::seconds(10))) return true;
    ADD_FAILURE() << "never showed \"" << text << "\"; the screen:\n" << screen();
    return false;
  }
  void keys(const std::string& k) { ASSERT_TRUE(tmux_.Keys(k)); }

  tmuxtest::Session tmux_{"uiterm-test"};
  std::string errPath_;
};

TEST_F(TmuxTest, RealLoopOnTermbox) {
  ASSERT_TRUE(waitFor("size 80x24"));
  auto r = rows();
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(r[0].rfind("ready", 0), 0u) << r[0];
  // A hostile line is shown with visible replacements and does nothing.
  EXPECT_NE(screen().find("evil: ␛]0;pwned␇␛[2Jgotcha"), std::string::npos) << screen();
  EXPECT_NE(screen().find("from another thread"), std::string::npos);
  std::string title;
  tmux("display-message -p -t t '#{pane_title}'", &title);
  EXPECT_EQ(title.find("pwned"), std::string::npos);

  // Typing, editing and Enter.
  keys("-l 'ab'");
  keys("Left");
  keys("-l x");
  ASSERT_TRUE(waitFor("> axb"));
  keys("Enter");
  ASSERT_TRUE(waitFor("you: axb"));
  EXPECT_NE(screen().find("key enter"), std::string::npos);
  keys("-l 'héllo wörld'");
  keys("BSpace");
  keys("Enter");
  ASSERT_TRUE(waitFor("you: héllo wörl"));

  // Keys reach the listeners with their names, Alt combinations included.
  struct Case {
    const char* keys;
    const char* name;
  };
  // tmux writes Alt with a function key in xterm's modifier form, which
  // termbox does not decode; a terminal that prefixes ESC is typed as bytes.
  const Case cases[] = {{"M-a", "key alt_a"},
                        {"F1", "key f1"},
                        {"-H 1b 1b 4f 50", "key alt_f1"},
                        {"Up", "key arrow_up"},
                        {"M-Enter", "key alt_enter"},
                        {"M-BSpace", "key alt_backspace2"},
                        {"C-e", "key ctrl_e"},
                        {"PageDown", "key pgdn"}};
  for (const auto& c : cases) {
    keys(c.keys);
    EXPECT_TRUE(waitFor(c.name)) << c.keys;
  }

  // The tree: Tab shows it, arrows move, Enter and characters reach its listeners.
  keys("Tab");
  ASSERT_TRUE(waitFor("    alice"));
  r = rows();
  EXPECT_EQ(r[1].rfind("Root", 0), 0u) << r[1];
  EXPECT_EQ(r[2].rfind("  Lobby", 0), 0u) << r[2];
  EXPECT_EQ(r[4].rfind("    bob", 0), 0u) << r[4];
  EXPECT_EQ(r[5].rfind("  Games", 0), 0u) << r[5];
  keys("Down");
  keys("Down");
  keys("Down");
  keys("Up");
  keys("Enter");
  ASSERT_TRUE(waitFor("picked alice"));
  keys("-l k");
  ASSERT_TRUE(waitFor("char k on alice"));
  keys("Tab");
  ASSERT_TRUE(waitFor("you: axb"));

  // A resize lays the screen out again.
  ASSERT_EQ(tmux("resize-window -t t -x 60 -y 15"), 0);
  ASSERT_TRUE(waitFor("size 60x15"));
  r = rows();
  ASSERT_GE(r.size(), 15u);
  EXPECT_EQ(r[13].rfind("size 60x15", 0), 0u) << r[13];
  EXPECT_EQ(r[14].rfind(">", 0), 0u) << r[14];  // capture-pane drops trailing blanks

  // Close restores the terminal.
  keys("C-q");
  ASSERT_TRUE(waitFor("terminal restored: yes"));
  EXPECT_NE(screen().find("demo: before run"), std::string::npos);
  EXPECT_EQ(screen().find("you: axb"), std::string::npos) << "the toolkit's screen is still up";
  EXPECT_EQ(errors(), "");
}

}  // namespace
