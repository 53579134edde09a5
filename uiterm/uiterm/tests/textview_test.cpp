#include "uiterm/textview.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "uiterm/testing/test_support.h"

namespace uiterm {
namespace {

using ::testing::ElementsAre;
using testing::Grid;
using ::testing::IsEmpty;

struct View {
  // A text view over the whole of a w x h screen.
  View(int w, int h) : g(w, h) {
    g.ui.Add("out", out);
    g.ui.SetBounds("out", 0, 0, w, h);
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> r;
    for (int y = 0; y < g.screen.Height(); ++y) r.push_back(g.screen.FrontRow(y));
    return r;
  }
  Grid g;
  Textview out;
};

TEST(TextviewTest, Wrapping) {
  struct Case {
    std::string line;
    std::vector<std::string> display;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxy", {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"abcdefghij", {"abcdefghij"}},
      {"", {}},
      {"ééééééééééé", {"éééééééééé", "é"}},  // characters, not bytes
      {"\xff\xfe"
       "abcdefghi",
       {"\xff\xfe"
        "abcdefgh",
        "i"}},  // an invalid byte is one character
  };
  for (const auto& c : cases) {
    View v(10, 3);
    v.out.AddLine(c.line);
    EXPECT_EQ(v.out.DisplayLines(), c.display) << c.line;
  }
}

TEST(TextviewTest, HidingTimestamps) {
  struct Case {
    std::string line;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"[10:00:00] hello", {"hello"}},
      {"[10:00:00] a ] b", {"a ] b"}},           // everything after the stamp's bracket
      {"[10:00:00]   ", {}},                     // empty once the stamp is gone
      {"no stamp here", {"no stamp h", "ere"}},  // no "]": shown whole
      {"", {}},
      {"[x]\tabcdefghijkl \n", {"abcdefghij", "kl"}},
  };
  for (const auto& c : cases) {
    View v(10, 3);
    v.out.AddLine(c.line);
    const auto shown = v.out.DisplayLines();
    v.out.ToggleTimestamps();
    EXPECT_FALSE(v.out.ShowTimestamps());
    EXPECT_EQ(v.out.DisplayLines(), c.hidden) << c.line;
    v.out.ToggleTimestamps();
    EXPECT_EQ(v.out.DisplayLines(), shown) << c.line;
  }
  // New lines are wrapped with the current setting.
  View v(20, 2);
  v.out.ToggleTimestamps();
  v.out.AddLine("[1] one");
  v.out.AddLine("two");
  EXPECT_THAT(v.Rows(), ElementsAre("one                 ", "two                 "));
}

TEST(TextviewTest, DrawsTheNewestLinesAtTheBottom) {
  View v(6, 3);
  v.out.AddLine("1");
  v.out.AddLine("2");
  EXPECT_THAT(v.Rows(), ElementsAre("1     ", "2     ", "      "));
  for (const char* l : {"3", "4", "5"}) v.out.AddLine(l);
  EXPECT_THAT(v.Rows(), ElementsAre("3     ", "4     ", "5     "));
  v.out.Clear();
  EXPECT_THAT(v.Rows(), ElementsAre("      ", "      ", "      "));
  EXPECT_EQ(v.out.CurrentLine(), 0);
  EXPECT_EQ(v.out.LineCount(), 0u);
}

TEST(TextviewTest, EmptyAreas) {
  // No width: no display lines, and nothing to scroll.
  View v(6, 3);
  v.g.ui.SetBounds("out", 0, 0, 0, 3);
  v.out.AddLine("abc");
  EXPECT_THAT(v.out.DisplayLines(), IsEmpty());
  v.out.ScrollUp();
  EXPECT_EQ(v.out.CurrentLine(), 0);
  // Width back: the stored line is wrapped again.
  v.g.ui.SetBounds("out", 0, 0, 2, 3);
  EXPECT_THAT(v.out.DisplayLines(), ElementsAre("ab", "c"));
  // No rows: the lines are kept, nothing is drawn, the bracket still flushes.
  v.g.ui.SetBounds("out", 0, 0, 6, 0);
  v.g.screen.Clear(ColorDefault, ColorDefault);
  const int flushes = v.g.screen.FlushCount();
  v.out.AddLine("zzz");
  EXPECT_EQ(v.g.screen.FlushCount(), flushes + 1);
  EXPECT_THAT(v.out.DisplayLines(), ElementsAre("abc", "zzz"));
  EXPECT_THAT(v.Rows(), ElementsAre("      ", "      ", "      "));
}

TEST(TextviewTest, Scrolling) {
  View v(4, 3);
  for (int i = 1; i <= 6; ++i) v.out.AddLine(fmt::format("L{}", i));
  EXPECT_THAT(v.Rows(), ElementsAre("L4  ", "L5  ", "L6  "));
  v.out.ScrollUp();
  EXPECT_EQ(v.out.CurrentLine(), 1);
  EXPECT_THAT(v.Rows(), ElementsAre("L3  ", "L4  ", "L5  "));
  // A new line keeps the lines the reader scrolled to.
  v.out.AddLine("L7");
  EXPECT_EQ(v.out.CurrentLine(), 2);
  EXPECT_THAT(v.Rows(), ElementsAre("L3  ", "L4  ", "L5  "));
  v.out.AddLine("abcdefgh");  // two display lines
  EXPECT_EQ(v.out.CurrentLine(), 4);
  EXPECT_THAT(v.Rows(), ElementsAre("L3  ", "L4  ", "L5  "));
  v.out.ScrollTop();
  EXPECT_EQ(v.out.CurrentLine(), 6);  // 9 display lines, the oldest of them at the top of 3 rows
  EXPECT_THAT(v.Rows(), ElementsAre("L1  ", "L2  ", "L3  "));
  const int flushes = v.g.screen.FlushCount();
  v.out.ScrollUp();  // at the oldest end: nothing changes, but it redraws
  EXPECT_EQ(v.out.CurrentLine(), 6);
  EXPECT_EQ(v.g.screen.FlushCount(), flushes + 1);
  v.out.ScrollDown();  // the first press after the top already moves the view
  EXPECT_EQ(v.out.CurrentLine(), 5);
  EXPECT_THAT(v.Rows(), ElementsAre("L2  ", "L3  ", "L4  "));
  v.out.ScrollBottom();
  EXPECT_EQ(v.out.CurrentLine(), 0);
  EXPECT_THAT(v.Rows(), ElementsAre("L7  ", "abcd", "efgh"));
  v.out.ScrollDown();  // at the newest end: nothing changes, but it redraws
  EXPECT_EQ(v.out.CurrentLine(), 0);
  EXPECT_EQ(v.g.screen.FlushCount(), flushes + 4);
  // At the bottom, new lines scroll in.
  v.out.AddLine("L9");
  EXPECT_THAT(v.Rows(), ElementsAre("abcd", "efgh", "L9  "));
  // A narrower rectangle rewraps; the position stays within the lines.
  v.out.ScrollTop();
  v.g.ui.SetBounds("out", 0, 0, 8, 3);
  EXPECT_EQ(v.out.CurrentLine(), 6);  // 9 display lines again, "abcdefgh" now fits one
  EXPECT_THAT(v.Rows(), ElementsAre("L1  ", "L2  ", "L3  "));
  v.g.ui.SetBounds("out", 0, 0, 4, 1);
  v.out.ToggleTimestamps();
  EXPECT_LE(v.out.CurrentLine(), static_cast<int>(v.out.DisplayLines().size()) - 1);
}

// From the top, every press of ScrollDown shows the next line until the
// newest page; from the bottom, every ScrollUp the previous one. Also on a
// view that a resize made taller or that is hidden (no rows).
TEST(TextviewTest, EveryScrollPressMoves) {
  for (int h : {1, 3, 5}) {
    View v(4, h);
    for (int i = 1; i <= 8; ++i) v.out.AddLine(fmt::format("L{}", i));
    v.out.ScrollTop();
    std::vector<std::string> tops{v.Rows().front()};
    while (v.out.CurrentLine() > 0) {
      v.out.ScrollDown();
      tops.push_back(v.Rows().front());
    }
    std::vector<std::string> want;
    for (int i = 1; i <= 8 - h + 1; ++i) want.push_back(fmt::format("L{}  ", i));
    EXPECT_EQ(tops, want) << "height " << h;
    for (int k = 1; k <= 8 - h; ++k) {
      v.out.ScrollUp();
      EXPECT_EQ(v.Rows().back(), fmt::format("L{}  ", 8 - k)) << "height " << h;
    }
  }
  // Scrolled to the top while one row high, then given five rows: the top
  // page shows the oldest five, and the next press moves.
  View v(4, 5);
  v.g.ui.SetBounds("out", 0, 0, 4, 1);
  for (int i = 1; i <= 8; ++i) v.out.AddLine(fmt::format("L{}", i));
  v.out.ScrollTop();
  v.g.ui.SetBounds("out", 0, 0, 4, 5);
  EXPECT_THAT(v.Rows(), ElementsAre("L1  ", "L2  ", "L3  ", "L4  ", "L5  "));
  v.out.ScrollDown();
  EXPECT_EQ(v.Rows().front(), "L2  ");
  // Hidden (no rows): it still scrolls one line a press.
  v.g.ui.SetBounds("out", 0, 0, 4, 0);
  v.out.ScrollBottom();
  v.out.ScrollUp();
  v.out.ScrollUp();
  v.g.ui.SetBounds("out", 0, 0, 4, 2);
  EXPECT_EQ(v.Rows()[0], "L5  ");
  EXPECT_EQ(v.Rows()[1], "L6  ");
}

// The history is bounded: past the limit the oldest lines go, in the order
// they came, and a reader scrolled back keeps their place.
TEST(TextviewTest, HistoryKeepsTheNewestLines) {
  View v(8, 2);
  EXPECT_EQ(v.out.MaxLines(), 10000u);
  for (int i = 0; i < 10050; ++i) v.out.AddLine(fmt::format("{}", i));
  EXPECT_EQ(v.out.LineCount(), 10000u);
  EXPECT_EQ(v.out.Lines().front(), "50");
  EXPECT_EQ(v.out.Lines().back(), "10049");
  EXPECT_EQ(v.out.DisplayLines().size(), 10000u);
  EXPECT_EQ(v.out.DisplayLines().front(), "50");
  v.out.SetMaxLines(3);
  v.g.ui.SetBounds("out", 0, 0, 4, 2);
  // The view's four columns of each row.
  auto rows = [&v] {
    std::vector<std::string> r;
    for (const auto& row : v.Rows()) r.push_back(row.substr(0, 4));
    return r;
  };
  v.out.ScrollTop();
  EXPECT_THAT(rows(), ElementsAre("1004", "7   "));  // wrapped: 10047 is "1004" + "7"
  EXPECT_THAT(v.out.DisplayLines(), ElementsAre("1004", "7", "1004", "8", "1004", "9"));
  v.out.ScrollDown();
  EXPECT_THAT(rows(), ElementsAre("7   ", "1004"));
  // New lines push old ones out while the view stays scrolled back.
  v.out.SetMaxLines(100);
  for (int i = 0; i < 3; ++i) v.out.AddLine(fmt::format("n{}", i));
  EXPECT_THAT(rows(), ElementsAre("7   ", "1004"));
  v.out.SetMaxLines(2);  // drops the rest: the view clamps to what is left
  v.g.ui.Refresh();
  EXPECT_THAT(v.out.Lines(), ElementsAre("n1", "n2"));
  EXPECT_THAT(rows(), ElementsAre("n1  ", "n2  "));
  // A rebuild (time stamps toggled) after dropping gives the same pieces.
  v.out.ToggleTimestamps();
  v.out.ToggleTimestamps();
  EXPECT_THAT(v.out.DisplayLines(), ElementsAre("n1", "n2"));
}

// AddLine wraps only the new line; the result must be the display lines a
// full rebuild gives.
TEST(TextviewTest, AddingLinesMatchesAFullRebuild) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "é", "€", "😀", "\xff", " ", "]", "[12:00]", "\xe2\x82", "  "};
  for (int width : {1, 3, 7}) {
    for (bool hideStamps : {false, true}) {
      View v(width, 4);
      if (hideStamps) v.out.ToggleTimestamps();
      for (int n = 0; n < 200; ++n) {
        std::string line;
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) line += pieces[rng() % std::size(pieces)];
        v.out.AddLine(line);
      }
      const auto incremental = v.out.DisplayLines();
      v.out.ToggleTimestamps();
      v.out.ToggleTimestamps();  // two full rebuilds, same setting
      EXPECT_EQ(v.out.DisplayLines(), incremental) << "width " << width << " hide " << hideStamps;
      EXPECT_FALSE(incremental.empty());
    }
  }
}

}  // namespace
}  // namespace uiterm

namespace uiterm {
namespace {

// A page is the height less one line (the line at one edge stays in sight
// at the other), clamped at both ends; lines added while scrolled back are
// counted until the newest line is in view again.
TEST(TextviewPagerTest, PagesAndTheNewLinesCount) {
  struct Step {
    const char* what;
    int added;  // lines added first
    enum { None, Up, Down, Top, Bottom } move;
    int current;   // CurrentLine after
    size_t below;  // NewLinesBelow after
  };
  const Step steps[] = {
      {"a page back from the bottom", 0, Step::Up, 3, 0},
      {"lines arrive: counted, the view holds", 2, Step::None, 5, 2},
      {"another page", 0, Step::Up, 8, 2},
      {"past the top: clamped", 0, Step::Up, 8, 2},
      {"a page down", 1, Step::Down, 6, 3},
      {"to the top", 0, Step::Top, 9, 3},
      {"down to the bottom: the count goes", 0, Step::Bottom, 0, 0},
      {"at the bottom new lines are not counted", 3, Step::None, 0, 0},
      {"pages down to the bottom also end the count", 0, Step::Up, 3, 0},
      {"", 1, Step::Down, 1, 1},
      {"", 0, Step::Down, 0, 0},
  };
  View v(4, 4);  // pages of three lines
  for (int i = 0; i < 10; ++i) v.out.AddLine(fmt::format("L{}", i));
  int next = 10;
  for (const auto& s : steps) {
    for (int k = 0; k < s.added; ++k) v.out.AddLine(fmt::format("L{}", next++));
    switch (s.move) {
      case Step::Up:
        v.out.PageUp();
        break;
      case Step::Down:
        v.out.PageDown();
        break;
      case Step::Top:
        v.out.ScrollTop();
        break;
      case Step::Bottom:
        v.out.ScrollBottom();
        break;
      case Step::None:
        break;
    }
    EXPECT_EQ(v.out.CurrentLine(), s.current) << s.what;
    EXPECT_EQ(v.out.NewLinesBelow(), s.below) << s.what;
  }
  // The first page back shows the old top line at the bottom.
  View w(4, 4);
  for (int i = 0; i < 10; ++i) w.out.AddLine(fmt::format("L{}", i));
  EXPECT_THAT(w.Rows(), ElementsAre("L6  ", "L7  ", "L8  ", "L9  "));
  w.out.PageUp();
  EXPECT_THAT(w.Rows(), ElementsAre("L3  ", "L4  ", "L5  ", "L6  "));
}

// A line feed starts a display line; an empty part is an empty line.
TEST(TextviewPagerTest, LineFeedsMakeDisplayLines) {
  View v(6, 5);
  v.out.AddLine("[1] ab\n  cdefgh\n\n  i");
  EXPECT_THAT(v.out.DisplayLines(), ElementsAre("[1] ab", "  cdef", "gh", "", "  i"));
  EXPECT_THAT(v.Rows(), ElementsAre("[1] ab", "  cdef", "gh    ", "      ", "  i   "));
}

// Bounded in bytes as well as lines: the oldest lines go once the text
// passes the limit, and a single longer line is cut to it on a character's
// start.
TEST(TextviewPagerTest, HistoryIsBoundedInBytes) {
  View v(10, 2);
  v.out.SetMaxBytes(25);
  for (int i = 0; i < 6; ++i) v.out.AddLine(fmt::format("line {:04}", i));  // 9 bytes each
  EXPECT_EQ(v.out.LineCount(), 2u);
  EXPECT_EQ(v.out.Bytes(), 18u);
  EXPECT_THAT(v.out.Lines(), ElementsAre("line 0004", "line 0005"));
  v.out.AddLine("中中中中中中中中中中");  // 30 bytes: cut to 8 whole characters
  EXPECT_THAT(v.out.Lines(), ElementsAre("中中中中中中中中"));
  EXPECT_EQ(v.out.Bytes(), 24u);
}

}  // namespace
}  // namespace uiterm
