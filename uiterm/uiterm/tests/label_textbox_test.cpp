#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uiterm/label.h"
#include "uiterm/testing/test_support.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"

namespace uiterm {
namespace {

using testing::Grid;

TEST(LabelTest, FillsItsRectangleRowByRow) {
  struct Case {
    std::string text;
    int x0, y0, x1, y1;
    std::vector<std::string> rows;  // rows 0..2 of a 6x3 screen
  };
  const Case cases[] = {
      // Longer than the rectangle: only the first width x height characters.
      {"abcdefghij", 1, 0, 4, 2, {".abc..", ".def..", "......"}},
      // Shorter: padded with spaces.
      {"ab", 0, 1, 4, 2, {"......", "ab  ..", "......"}},
      // Multi-byte characters take one cell each; an invalid byte is U+FFFD.
      {"é€\xff"
       "z",
       0,
       0,
       6,
       1,
       {"é€\xef\xbf\xbdz  ", "......", "......"}},
      // Cells left of the screen still use up characters.
      {"abcdef", -2, 2, 3, 3, {"......", "......", "cde..."}},
      // Zero-size rectangles draw nothing.
      {"abc", 2, 0, 2, 3, {"......", "......", "......"}},
  };
  for (const auto& c : cases) {
    Grid g(6, 3);
    g.screen.Clear(ColorDefault, ColorDefault);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) g.screen.SetCell(x, y, U'.', ColorDefault, ColorDefault);
    Label label(c.text, ColorBlack, ColorWhite);
    g.ui.Add("l", label);
    const int flushes = g.screen.FlushCount();
    g.ui.SetBounds("l", c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(g.screen.FlushCount(), flushes + 1) << c.text;  // drawn by itself: one flush
    for (int y = 0; y < 3; ++y)
      EXPECT_EQ(g.screen.FrontRow(y), c.rows[static_cast<size_t>(y)]) << c.text << " row " << y;
  }
}

TEST(LabelTest, PaddingTakesTheLabelsAttributesAndTextChangesShowOnRefresh) {
  Grid g(6, 1);
  Label label("ab", ColorWhite | AttrBold, ColorRed);
  g.ui.Add("l", label);
  g.ui.SetBounds("l", 0, 0, 4, 1);
  EXPECT_EQ(g.screen.Front(0, 0), (Cell{U'a', ColorWhite | AttrBold, ColorRed}));
  EXPECT_EQ(g.screen.Front(3, 0), (Cell{U' ', ColorWhite | AttrBold, ColorRed}));
  label.SetText("xyz");
  label.SetBg(ColorBlue);
  EXPECT_EQ(g.screen.FrontRow(0).substr(0, 4), "ab  ");  // no redraw of its own
  g.ui.Refresh();
  EXPECT_EQ(g.screen.FrontRow(0).substr(0, 4), "xyz ");
  EXPECT_EQ(g.screen.Front(3, 0).bg, ColorBlue);
}

// Text from other people must never reach the terminal as control codes.
TEST(ViewsTest, ControlCharactersShowAsVisibleReplacements) {
  Grid g(12, 3);
  Label label(
      "\x1b[2J\x07\n\x7f\xc2\x9b"
      "1");  // ESC [ 2 J BEL LF DEL, CSI as U+009B, "1"
  Textview out;
  Textbox input;
  g.ui.Add("l", label);
  g.ui.Add("o", out);
  g.ui.Add("i", input);
  g.ui.SetBounds("l", 0, 0, 12, 1);
  g.ui.SetBounds("o", 0, 1, 12, 2);
  g.ui.SetBounds("i", 0, 2, 12, 3);
  g.ui.SetActive("i");
  out.AddLine(
      "\x1b]0;t\x07"
      "ok");
  g.Char(0x1b);
  g.Char(0x9d);
  EXPECT_EQ(g.screen.FrontRow(0),
            "␛[2J␇␊␡\xef\xbf\xbd"
            "1   ");
  EXPECT_EQ(g.screen.FrontRow(1), "␛]0;t␇ok    ");
  EXPECT_EQ(g.screen.FrontRow(2), "␛\xef\xbf\xbd          ");
  EXPECT_EQ(input.Text(), "\x1b\xc2\x9d") << "the text itself is kept as typed";
}

struct Box {
  explicit Box(int x0 = 2, int y0 = 1, int x1 = 8, int y1 = 2) {
    box.SetInput([this](Ui&, Textbox&, const std::string& t) { inputs.push_back(t); });
    g.ui.Add("input", box);
    g.ui.SetBounds("input", x0, y0, x1, y1);
    g.ui.SetActive("input");
  }
  Grid g{10, 3};
  Textbox box{ColorWhite, ColorBlack};
  std::vector<std::string> inputs;
};

// One step: a key or a typed character.
struct Step {
  Key key{0};
  char32_t chr = 0;
};
Step K(Key k) { return Step{k, 0}; }
Step C(char32_t c) { return Step{Key{0}, c}; }

TEST(TextboxTest, EditingKeys) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    size_t pos;
    int redraws;  // flushes caused by the steps
    std::vector<std::string> inputs = {};
  };
  const Case cases[] = {
      {"typing", {C('a'), C('b')}, "ab", 2, 2},
      {"insert in the middle", {C('a'), C('b'), K(KeyArrowLeft), C('x')}, "axb", 2, 4},
      {"backspace2 at 0", {C('a'), K(KeyHome), K(KeyBackspace2)}, "a", 0, 3},
      {"backspace2 on empty", {K(KeyBackspace2)}, "", 0, 1},
      {"backspace2 removes a whole character", {C('a'), C(U'é'), K(KeyBackspace2)}, "a", 1, 3},
      {"backspace2 in the middle", {C(U'€'), C('b'), K(KeyArrowLeft), K(KeyBackspace2)}, "b", 0, 4},
      {"backspace deletes like backspace2", {C('a'), C(U'é'), K(KeyBackspace)}, "a", 1, 3},
      {"ctrl_c clears", {C('a'), C('b'), K(KeyCtrlC)}, "", 0, 3},
      {"enter hands the text over", {C('h'), C('i'), K(KeyEnter)}, "", 0, 3, {"hi"}},
      {"enter on an empty box", {K(KeyEnter)}, "", 0, 1, {""}},
      {"space key inserts a space", {C('a'), K(KeySpace), C('b')}, "a b", 3, 3},
      {"arrow_right at the end", {C('a'), K(KeyArrowRight)}, "a", 1, 2},
      {"arrow_left at the start", {C('a'), K(KeyHome), K(KeyArrowLeft)}, "a", 0, 3},
      {"arrow_right over a multi-byte character",
       {C(U'é'), C('x'), K(KeyHome), K(KeyArrowRight)},
       "éx",
       2,
       4},
      {"home and end", {C('a'), C('b'), K(KeyHome), C('0'), K(KeyEnd), C('9')}, "0ab9", 4, 6},
      {"alt keys, delete and insert change nothing",
       {C('a'), K(KeyAltA), K(KeyDelete), K(KeyInsert), K(KeyAltBackspace2), K(KeyF1)},
       "a",
       1,
       1},
      {"invalid code points become U+FFFD", {C(0xD800), C(0x110000)}, "\xef\xbf\xbd\xef\xbf\xbd", 6, 2},
  };
  for (const auto& c : cases) {
    Box b;
    const int flushes = b.g.screen.FlushCount();
    for (const auto& s : c.steps) {
      if (s.chr) {
        b.g.Char(s.chr);
      } else {
        b.g.Key(s.key);
      }
    }
    EXPECT_EQ(b.box.Text(), c.text) << c.name;
    EXPECT_EQ(b.box.Pos(), c.pos) << c.name;
    EXPECT_EQ(b.g.screen.FlushCount() - flushes, c.redraws) << c.name;
    EXPECT_EQ(b.inputs, c.inputs) << c.name;
  }
}

TEST(TextboxTest, CursorFollowsTheEditingPosition) {
  Box b(2, 1, 8, 2);  // six cells
  EXPECT_EQ(b.g.screen.FrontCursor(), (CursorPos{2, 1}));
  b.g.Type(U"ab");
  b.g.Key(KeyArrowLeft);
  b.g.Char('x');
  EXPECT_EQ(b.g.screen.FrontRow(1), "  axb     ");
  EXPECT_EQ(b.g.screen.FrontCursor(), (CursorPos{4, 1}));  // the cell after x
  b.g.Type(U"éé");
  EXPECT_EQ(b.g.screen.FrontCursor(), (CursorPos{6, 1}));  // characters, not bytes
  b.g.Type(U"zz");
  // Six glyphs before the cursor in six cells: the text scrolls by one so
  // the cursor keeps a cell of its own (on the b after it).
  EXPECT_EQ(b.g.screen.FrontCursor(), (CursorPos{7, 1}));
  EXPECT_EQ(b.g.screen.FrontRow(1), "  xéézzb  ");

  Box multi(0, 0, 3, 2);  // two rows of three
  multi.g.Type(U"abcd");
  EXPECT_EQ(multi.g.screen.FrontRow(0).substr(0, 3), "abc");
  EXPECT_EQ(multi.g.screen.FrontRow(1).substr(0, 3), "d  ");
  EXPECT_EQ(multi.g.screen.FrontCursor(), (CursorPos{1, 1}));
}

TEST(TextboxTest, InactiveBoxLeavesTheCursorAlone) {
  Grid g(10, 2);
  Textbox box;
  g.ui.Add("input", box);
  g.screen.SetCursor(7, 1);
  box.SetText("abc");
  g.ui.SetBounds("input", 0, 0, 10, 1);
  EXPECT_EQ(g.screen.FrontRow(0), "abc       ");
  EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{7, 1}));
}

// The callback runs without the toolkit lock: it may draw other views (the
// application prints the line in the output view) or change the box, which
// still ends up empty.
TEST(TextboxTest, InputCallbackMayDrawAndTheBoxIsEmptyAfterwards) {
  Grid g(10, 3);
  Textbox box;
  Textview out;
  g.ui.Add("input", box);
  g.ui.Add("out", out);
  g.ui.SetBounds("out", 0, 0, 10, 2);
  g.ui.SetBounds("input", 0, 2, 10, 3);
  g.ui.SetActive("input");
  box.SetInput([&](Ui& ui, Textbox& self, const std::string& text) {
    std::jthread other([&] { out.AddLine("> " + text); });  // another thread draws meanwhile
    other.join();
    self.SetText("changed");
    ui.Refresh();
  });
  g.Type(U"hi");
  g.Key(KeyEnter);
  EXPECT_EQ(box.Text(), "");
  EXPECT_EQ(g.screen.FrontRow(0), "> hi      ");
  EXPECT_EQ(g.screen.FrontRow(2), "          ");
}

TEST(TextboxTest, SetTextKeepsThePositionOnACharacterBoundary) {
  Box b;
  b.g.Type(U"abcdef");
  b.box.SetText("aé");  // position 6 is past the end
  EXPECT_EQ(b.box.Pos(), 3u);
  b.g.Key(KeyEnd);
  b.g.Key(KeyArrowLeft);
  EXPECT_EQ(b.box.Pos(), 1u);
  b.g.Key(KeyArrowRight);
  b.box.SetText("a€");  // offset 3 would split the euro sign
  EXPECT_EQ(b.box.Pos(), 1u);
}

// SetPos moves the editing position as the keys would, with the same rules
// as SetText, and the cursor is drawn there at once.
TEST(TextboxTest, SetPosLandsOnACharacterStartAndMovesTheCursor) {
  Box b(2, 1, 8, 2);
  b.box.SetText(
      "a\xe2\x82\xac"
      "bc");  // a, euro sign, b, c
  const struct {
    size_t pos, want;
    int column;
  } cases[] = {{0, 0, 2}, {1, 1, 3}, {2, 1, 3}, {3, 1, 3}, {4, 4, 4}, {6, 6, 6}, {99, 6, 6}};
  for (const auto& c : cases) {
    b.box.SetPos(c.pos);
    EXPECT_EQ(b.box.Pos(), c.want) << c.pos;
    EXPECT_EQ(b.g.screen.FrontCursor(), (CursorPos{c.column, 1})) << c.pos;
  }
  // Typing goes on from there.
  b.box.SetPos(4);
  b.g.Char('x');
  EXPECT_EQ(b.box.Text(),
            "a\xe2\x82\xac"
            "xbc");
}

}  // namespace
}  // namespace uiterm
