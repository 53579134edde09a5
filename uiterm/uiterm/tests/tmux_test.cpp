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

// The texts people write, typed and shown by the real terminal: each line
// shows exactly its glyphs (wide ones over two cells), the tree's names
// likewise, and lines drawn over them later leave nothing stale behind.
TEST_F(TmuxTest, WideCombiningAndHiddenCharactersShowAsLaidOut) {
  ASSERT_TRUE(waitFor("size 80x24"));
  struct Text {
    const char* typed;
    const char* shown;
  };
  const Text texts[] = {
      {"fox jumps", "fox jumps"},
      {"中文中文中文中文中文中文中文中文中文中文", "中文中文中文中文中文中文中文中文中文中文"},
      {"中文用户名 joined", "中文用户名 joined"},
      {"ok 👍🎉 done", "ok 👍🎉 done"},
      {"cafe\u0301 q\u0301x", "caf\u00e9 qx"},
      {"bob\u202egnp.exe", "bob\ufffdgnp.exe"},
      {"a\u200bb\u200dc\ufeffd\u2066e\u2069f", "a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf"},
      {"[12:00] 中a\u0301\u202c😀 end", "[12:00] 中\u00e1\ufffd😀 end"},
  };
  auto rtrim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (const auto& t : texts) {
    keys("-l " + Quote(t.typed));
    keys("Enter");
    ASSERT_TRUE(waitFor(std::string("you: ") + t.shown)) << t.typed;
    keys("-l " + Quote(std::string("/tree ") + t.typed));
    keys("Enter");
  }
  auto r = rows();
  ASSERT_GE(r.size(), 24u);
  // The output view: the two lines from the start, then the texts.
  const size_t first = 3;
  for (size_t k = 0; k < std::size(texts); ++k) {
    EXPECT_EQ(rtrim(r[first + k]), std::string("[12:00:00] you: ") + texts[k].shown) << k;
  }
  // Lines of dots over all of it: every row of the view is dots or blank,
  // no character of the texts is left.
  for (int k = 0; k < 24; ++k) {
    keys("-l " + std::string(70, '.'));
    keys("Enter");
  }
  ASSERT_TRUE(tmux_.WaitFor(
      [&](const std::string& s) {
        std::vector<std::string> rs;
        for (size_t b = 0, e; b < s.size(); b = e + 1) {
          e = s.find('\n', b);
          if (e == std::string::npos) e = s.size();
          rs.push_back(s.substr(b, e - b));
        }
        return rs.size() > 20 && rtrim(rs[20]) == "[12:00:00] you: " + std::string(64, '.');
      },
      std::chrono::seconds(10)))
      << screen();
  r = rows();
  for (int y = 1; y <= 20; ++y) {
    const std::string row = rtrim(r[static_cast<size_t>(y)]);
    EXPECT_TRUE(row == "[12:00:00] you: " + std::string(64, '.') || row == std::string(6, '.'))
        << y << ": " << row;
  }
  // The tree, wide names and marks at their cells; then the output again
  // over it, nothing of the tree left.
  keys("Tab");
  ASSERT_TRUE(waitFor("  Games"));
  r = rows();
  for (size_t k = 0; k < std::size(texts); ++k) {
    EXPECT_EQ(rtrim(r[6 + k]), std::string("  ") + texts[k].shown) << k;
  }
  keys("Tab");
  ASSERT_TRUE(tmux_.WaitFor([&](const std::string& s) { return s.find("Games") == std::string::npos; },
                            std::chrono::seconds(10)))
      << screen();
  r = rows();
  for (int y = 1; y <= 20; ++y) {
    const std::string row = rtrim(r[static_cast<size_t>(y)]);
    EXPECT_TRUE(row == "[12:00:00] you: " + std::string(64, '.') || row == std::string(6, '.'))
        << y << ": " << row;
  }
  // The input line at 200 characters scrolls: the cursor stays on screen,
  // on the last cell but one of the line, after the newest characters.
  std::string typed;
  for (int k = 0; k < 200; ++k) typed += static_cast<char>('a' + k % 26);
  keys("-l " + typed);
  ASSERT_TRUE(waitFor(typed.substr(200 - 20))) << screen();
  r = rows();
  EXPECT_EQ(r[23], "> " + typed.substr(200 - 77)) << r[23];
  EXPECT_EQ(tmux_.Display("#{cursor_x},#{cursor_y}"), "79,23");
  keys("C-q");
  ASSERT_TRUE(waitFor("terminal restored: yes"));
  EXPECT_EQ(errors(), "");
}

}  // namespace
