// Text as cells: widths, composition, hidden characters, cutting, and the
// same texts through the output view, the tree and the input line on the
// in-memory screen, cell by cell.

#include "uiterm/width.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "uiterm/testing/test_support.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"
#include "uiterm/utf8.h"

namespace uiterm {
namespace {

using testing::Grid;

// The texts people really write, and the ones made to spoof or break a
// screen. shown: what the cells show (a wide glyph once), cells: how many.
struct Text {
  const char* name;
  std::string text;
  std::string shown;
  size_t cells;
};
const Text kTexts[] = {
    {"ascii", "fox jumps", "fox jumps", 9},
    {"cjk", "中文用户名", "中文用户名", 10},
    {"emoji", "ok 👍🎉", "ok 👍🎉", 7},
    {"precomposed", "caf\u00e9", "caf\u00e9", 4},
    {"combining e + acute composes", "cafe\u0301", "caf\u00e9", 4},
    {"combining without a composed form keeps the base", "q\u0301x", "qx", 2},
    {"two marks compose in order", "a\u0323\u0302", "\u1ead", 1},
    {"hangul jamo compose into a syllable", "\u1100\u1161\u11a8", "\uac01", 2},
    {"a mark with nothing to join", "\u0301a", "\u25cca", 2},
    {"variation selector joins the emoji", "\u2764\ufe0f!", "\u2764!", 2},
    {"right-to-left override", "bob\u202egnp.exe", "bob\ufffdgnp.exe", 11},
    {"isolates and pop", "\u2066x\u2069\u202c", "\ufffdx\ufffd\ufffd", 4},
    {"zero-width space, joiner, byte order mark", "a\u200bb\u200dc\ufeff", "a\ufffdb\ufffdc\ufffd", 6},
    {"hangul filler", "\u3164", "\ufffd", 1},
    {"controls keep their pictures", "a\x1b[2Jb\x7f", "a\u241b[2Jb\u2421", 7},
    {"invalid bytes", "\xff\xfe!", "\ufffd\ufffd!", 3},
    {"mixed", "[12:00] 中a\u0301\u202e😀", "[12:00] 中\u00e1\ufffd😀", 14},
};

TEST(WidthTest, TextsShowAsGlyphsOfOneOrTwoCells) {
  for (const auto& t : kTexts) {
    EXPECT_EQ(ShownText(t.text), t.shown) << t.name;
    EXPECT_EQ(TextWidth(t.text), t.cells) << t.name;
    EXPECT_EQ(TextWidth(ShownText(t.text)), t.cells) << t.name;
  }
}

TEST(WidthTest, CuttingCountsCells) {
  struct Case {
    std::string text;
    size_t cells;
    std::string cut;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "ab..."},
      {"中文字", 6, "中文字"},
      {"中文字", 5, "中..."},
      {"中文字", 4, "..."},
      {"ab", 1, "a"},
      {"abcdef", 3, "abc"},
      {"abcdef", 2, "ab"},
      {"cafe\u0301s!", 6, "cafe\u0301s!"},
      {"cafe\u0301s!", 5, "ca..."},
      {"", 0, ""},
      {"中文", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutToWidth(c.text, c.cells), c.cut) << c.text << " in " << c.cells;

  // A wide glyph that would straddle the limit is left for the next row.
  size_t used = 0;
  EXPECT_EQ(FitWidth("a中b", 0, 2, &used), 1u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(FitWidth("a中b", 0, 3, &used), 4u);
  EXPECT_EQ(used, 3u);
}

// The row's cells as text with continuation cells as "|", to see them.
std::string cellsOf(const MemoryScreen& s, int y) {
  std::string r;
  for (int x = 0; x < s.Width(); ++x) {
    const char32_t c = s.Front(x, y).ch;
    if (c == ContinuationRune) {
      r += '|';
    } else {
      std::string one;
      AppendRune(one, c);
      r += one;
    }
  }
  return r;
}

TEST(WidthTest, OverwritingHalfAWideGlyphLeavesNoHalfBehind) {
  struct Case {
    const char* name;
    int x;
    std::string over;
    std::string row;
  };
  // The row starts as "中|中|中|..": wide glyphs in cells 0-1, 2-3, 4-5
  // ("|" marks a continuation cell).
  const Case cases[] = {
      {"over a continuation", 1, "x", " x中|中|.."},
      {"over a wide glyph's first cell", 2, "y", "中|y 中|.."},
      {"a wide glyph over the middle of two", 1, "文", " 文| 中|.."},
      {"a wide glyph cut off by the screen's edge", 7, "文", "中|中|中|. "},
      {"half of a wide glyph off the left edge", -1, "文a", " a中|中|.."},
  };
  for (const auto& c : cases) {
    Grid g(8, 1);
    struct Writer : View {
      void uiCharacterEvent(char32_t) override {}
      void uiDraw() override {}
      void uiInitialize(Ui& ui) override { setUi(ui); }
      void uiKeyEvent(Key) override {}
      void uiSetActive(bool) override {}
      void uiSetBounds(int, int, int, int) override {}
      void Put(int x, std::string_view text) {
        auto lk = lock();
        DrawScope d(*this);
        std::vector<Cell> cells(2 * text.size());
        size_t i = 0;
        const size_t n = LayoutCells(text, i, cells, ColorDefault, ColorDefault);
        cells.resize(n);
        setRow(x, 0, cells);
      }
    } w;
    g.ui.Add("w", w);
    w.Put(0, "中中中..");
    w.Put(c.x, c.over);
    EXPECT_EQ(cellsOf(g.screen, 0), c.row) << c.name;
  }
}

class Named : public TreeItem {
 public:
  Named(std::string name, uint64_t key, std::vector<TreeItemPtr> children = {})
      : children_(std::move(children)), name_(std::move(name)), key_(key) {}
  std::string String() const override { return name_; }
  std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool) const override {
    return {fg, bg};
  }
  std::optional<uint64_t> TreeItemKey() const override { return key_; }
  std::vector<TreeItemPtr> children_;

 private:
  std::string name_;
  uint64_t key_;
};

// Pads a shown text to `cells` with spaces.
std::string padded(const std::string& shown, size_t cells, size_t width) {
  return shown + std::string(width > cells ? width - cells : 0, ' ');
}

TEST(WidthTest, TheTextsThroughEveryView) {
  constexpr int W = 20;
  for (const auto& t : kTexts) {
    const std::string shown = ShownText(t.text);
    Grid g(W, 6);
    Textview out;
    Tree tree;
    Textbox input;
    auto item = std::make_shared<Named>(t.text, 1);
    auto root = std::make_shared<Named>("Root", 0, std::vector<TreeItemPtr>{item});
    tree.SetGenerator([&](const TreeItemPtr& i) -> std::vector<TreeItemPtr> {
      if (!i) return {root};
      return static_cast<const Named&>(*i).children_;
    });
    g.ui.Add("out", out);
    g.ui.Add("tree", tree);
    g.ui.Add("input", input);
    g.ui.SetBounds("out", 0, 0, W, 2);
    g.ui.SetBounds("tree", 0, 2, W, 4);
    g.ui.SetBounds("input", 0, 5, W, 6);
    g.ui.SetActive("input");
    out.AddLine(t.text);
    tree.Rebuild();
    // Typed one code point at a time, as the terminal hands them over.
    for (size_t i = 0; i < t.text.size();) g.Char(DecodeRune(t.text, i));
    EXPECT_EQ(g.screen.FrontRow(0), padded(shown, t.cells, W)) << t.name;
    EXPECT_EQ(g.screen.FrontRow(3), padded("  " + shown, t.cells + 2, W)) << t.name;
    EXPECT_EQ(g.screen.FrontRow(5), padded(shown, t.cells, W)) << t.name;
    EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{static_cast<int>(t.cells), 5})) << t.name;
    // Each wide glyph's second cell is its continuation, on every row.
    for (int y : {0, 3, 5}) {
      for (int x = 0; x + 1 < W; ++x) {
        const Cell c = g.screen.Front(x, y);
        if (c.ch != ContinuationRune && RuneWidth(c.ch) == 2) {
          EXPECT_EQ(g.screen.Front(x + 1, y).ch, ContinuationRune) << t.name << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(WidthTest, WrappingAndTheCursorCountCells) {
  Grid g(9, 4);
  Textview out;
  Textbox input;
  g.ui.Add("out", out);
  g.ui.Add("input", input);
  g.ui.SetBounds("out", 0, 0, 9, 3);
  g.ui.SetBounds("input", 0, 3, 9, 4);
  g.ui.SetActive("input");
  // Nine cells: four wide glyphs and a space; the fifth starts the next row.
  out.AddLine("中文中文中文x");
  EXPECT_THAT(out.DisplayLines(), ::testing::ElementsAre("中文中文", "中文x"));
  EXPECT_EQ(cellsOf(g.screen, 0), "中|文|中|文| ");
  EXPECT_EQ(cellsOf(g.screen, 1), "中|文|x    ");
  g.Type(U"中文字");
  EXPECT_EQ(g.screen.FrontRow(3), "中文字   ");
  EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{6, 3}));
  g.Key(KeyArrowLeft);
  EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{4, 3}));
}

// 200 characters in a 20-cell input line: the window follows the cursor,
// which keeps a cell of its own, and goes back with Home; wide characters
// count two cells and are never cut in half at the window's edge.
TEST(WidthTest, TheInputLineScrollsAt200Characters) {
  struct Case {
    const char* name;
    std::u32string typed;
    std::string tail;  // the row after typing
    int cursor;
    std::string head;  // the row after Home
  };
  std::u32string ascii, cjk;
  for (int i = 0; i < 200; ++i) ascii += static_cast<char32_t>(U'a' + i % 26);
  for (int i = 0; i < 200; ++i) cjk += i % 2 ? U'文' : U'中';
  const Case cases[] = {
      {"ascii", ascii, "zabcdefghijklmnopqr ", 19, "abcdefghijklmnopqrst"},
      // 9 wide glyphs (18 cells), the cursor's cell, and one left over.
      {"cjk", cjk, "文中文中文中文中文  ", 18, "中文中文中文中文中文"},
  };
  for (const auto& c : cases) {
    Grid g(20, 1);
    Textbox input;
    g.ui.Add("input", input);
    g.ui.SetBounds("input", 0, 0, 20, 1);
    g.ui.SetActive("input");
    g.Type(c.typed);
    EXPECT_EQ(g.screen.FrontRow(0), c.tail) << c.name;
    EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{c.cursor, 0})) << c.name;
    g.Key(KeyHome);
    EXPECT_EQ(g.screen.FrontRow(0), c.head) << c.name;
    EXPECT_EQ(g.screen.FrontCursor(), (CursorPos{0, 0})) << c.name;
    g.Key(KeyEnd);
    EXPECT_EQ(g.screen.FrontRow(0), c.tail) << c.name;
  }
}

}  // namespace
}  // namespace uiterm
