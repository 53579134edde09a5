#include "uiterm/tree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/testing/stack.h"
#include "uiterm/testing/test_support.h"
#include "uiterm/textbox.h"

namespace uiterm {
namespace {

using ::testing::ElementsAre;
using testing::Grid;

class Item : public TreeItem {
 public:
  explicit Item(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }
  std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool active) const override {
    return active ? std::pair{bg, fg} : std::pair{fg | AttrBold, bg};
  }

 private:
  std::string name_;
};

// A hierarchy given as parent name -> children names ("" for the roots).
struct Hierarchy {
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, TreeItemPtr> items;
  int calls = 0;
  TreeItemPtr Get(const std::string& n) {
    if (n == "-") return nullptr;  // a null entry from the generator
    auto& p = items[n];
    if (!p) p = std::make_shared<Item>(n);
    return p;
  }
  Tree::Generator Generator() {
    return [this](const TreeItemPtr& parent) {
      ++calls;
      std::vector<TreeItemPtr> out;
      for (const auto& c : children[parent ? parent->String() : ""]) out.push_back(Get(c));
      return out;
    };
  }
};

struct TreeGrid {
  TreeGrid(int w, int h) : g(w, h) {
    tree.SetGenerator(h_.Generator());
    g.ui.Add("tree", tree);
  }
  std::vector<std::pair<int, std::string>> Lines() const {
    std::vector<std::pair<int, std::string>> r;
    const auto lines = tree.Lines();
    for (const auto& l : lines.value()) r.emplace_back(l.Level, l.Item->String());
    return r;
  }
  Grid g;
  Hierarchy h_;
  Tree tree{ColorWhite, ColorBlack};
};

TEST(TreeTest, FlattensDepthFirstWithIndentation) {
  TreeGrid t(8, 5);
  t.h_.children = {{"", {"root", "-", "other"}}, {"root", {"a", "b"}}, {"a", {"a1"}}, {"other", {"-"}}};
  t.g.ui.SetBounds("tree", 0, 0, 8, 5);  // the first draw builds the lines
  EXPECT_THAT(t.Lines(), ElementsAre(std::pair{0, "root"}, std::pair{1, "a"}, std::pair{2, "a1"},
                                     std::pair{1, "b"}, std::pair{0, "other"}));
  EXPECT_EQ(t.h_.calls, 6);  // once for the roots and once per item
  EXPECT_EQ(t.g.screen.FrontRow(0), "root    ");
  EXPECT_EQ(t.g.screen.FrontRow(1), "  a     ");
  EXPECT_EQ(t.g.screen.FrontRow(2), "    a1  ");  // the fifth cell
  // Only the text takes the item's style; indentation and the rest keep the tree's.
  EXPECT_EQ(t.g.screen.Front(4, 2), (Cell{U'a', ColorWhite | AttrBold, ColorBlack}));
  EXPECT_EQ(t.g.screen.Front(1, 2), (Cell{U' ', ColorWhite, ColorBlack}));
  EXPECT_EQ(t.g.screen.Front(7, 2), (Cell{U' ', ColorWhite, ColorBlack}));
  // Text that does not fit is cut.
  t.g.screen.Clear(ColorDefault, ColorDefault);
  t.g.ui.SetBounds("tree", 0, 0, 3, 5);
  EXPECT_EQ(t.g.screen.FrontRow(0), "roo     ");
  EXPECT_EQ(t.g.screen.FrontRow(1), "  a     ");
  EXPECT_EQ(t.g.screen.FrontRow(2), "        ");  // indented past the edge
}

TEST(TreeTest, PagesOfHLines) {
  TreeGrid t(6, 7);
  for (int i = 0; i < 12; ++i) t.h_.children[""].push_back(fmt::format("n{}", i));
  t.g.ui.SetBounds("tree", 0, 1, 6, 6);  // five rows
  t.g.ui.SetActive("tree");
  t.tree.SetActiveLine(4, false);
  t.g.Key(KeyArrowUp);
  t.g.Key(KeyArrowDown);  // back to 4: first page
  EXPECT_EQ(t.g.screen.FrontRow(1), "n0    ");
  EXPECT_EQ(t.g.screen.FrontRow(5), "n4    ");
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{0, 5}));
  t.g.Key(KeyArrowDown);  // 5: lines 5 to 9, active on the first row
  EXPECT_EQ(t.tree.ActiveLine(), 5);
  EXPECT_EQ(t.g.screen.FrontRow(1), "n5    ");
  EXPECT_EQ(t.g.screen.FrontRow(5), "n9    ");
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{0, 1}));
  // Highlighted on later pages too.
  EXPECT_EQ(t.g.screen.Front(0, 1), (Cell{U'n', ColorBlack, ColorWhite}));
  EXPECT_EQ(t.g.screen.Front(0, 2), (Cell{U'n', ColorWhite | AttrBold, ColorBlack}));
  t.g.Key(KeyArrowUp);
  EXPECT_EQ(t.g.screen.FrontRow(1), "n0    ");
  // The last page is partly blank.
  t.tree.SetActiveLine(11, false);
  t.g.ui.Refresh();
  EXPECT_EQ(t.g.screen.FrontRow(1), "n10   ");
  EXPECT_EQ(t.g.screen.FrontRow(2), "n11   ");
  EXPECT_EQ(t.g.screen.FrontRow(3), "      ");
}

TEST(TreeTest, Clamp) {
  struct Case {
    int lines;
    int start;
    int num;
    bool relative;
    int expect;
  };
  const Case cases[] = {
      {4, 0, -1, false, 0}, {4, 0, 10, false, 3}, {4, 2, 1, true, 3},   {4, 3, 1, true, 3},
      {4, 1, -5, true, 0},  {0, 0, -5, false, 0}, {0, 0, 0, false, -1}, {0, 0, 3, false, -1},
  };
  for (const auto& c : cases) {
    TreeGrid t(4, 2);
    for (int i = 0; i < c.lines; ++i) t.h_.children[""].push_back(fmt::format("n{}", i));
    t.tree.Rebuild();
    t.tree.SetActiveLine(c.start, false);
    t.tree.SetActiveLine(c.num, c.relative);
    EXPECT_EQ(t.tree.ActiveLine(), c.expect) << c.lines << " " << c.start << " " << c.num;
  }
}

TEST(TreeTest, ArrowsAtTheEndsAndShrinking) {
  TreeGrid t(4, 3);
  t.h_.children[""] = {"a", "b", "c"};
  t.g.ui.SetBounds("tree", 0, 0, 4, 3);
  t.g.ui.SetActive("tree");
  int flushes = t.g.screen.FlushCount();
  t.g.Key(KeyArrowUp);
  EXPECT_EQ(t.tree.ActiveLine(), 0);
  t.tree.SetActiveLine(2, false);
  t.g.Key(KeyArrowDown);
  EXPECT_EQ(t.tree.ActiveLine(), 2);
  EXPECT_EQ(t.g.screen.FlushCount(), flushes + 2);  // both redraw
  t.h_.children[""] = {"a"};
  t.tree.Rebuild();
  EXPECT_EQ(t.tree.ActiveLine(), 0);  // the last line
  EXPECT_EQ(t.g.screen.FrontRow(1), "    ");
}

TEST(TreeTest, WithoutAGenerator) {
  Grid g(4, 2);
  Tree tree;
  g.ui.Add("tree", tree);
  tree.SetActiveLine(0, false);
  const int flushes = g.screen.FlushCount();
  tree.Rebuild();
  EXPECT_EQ(g.screen.FlushCount(), flushes);  // no draw
  ASSERT_TRUE(tree.Lines().has_value());
  EXPECT_TRUE(tree.Lines()->empty());
  g.screen.SetCell(0, 0, U'x', 0, 0);
  g.ui.SetBounds("tree", 0, 0, 4, 2);
  EXPECT_EQ(g.screen.FrontRow(0), "    ");
}

TEST(TreeTest, ListenersGetTheItemOnTheActiveLine) {
  TreeGrid t(6, 3);
  t.h_.children[""] = {"a", "b"};
  t.g.ui.SetBounds("tree", 0, 0, 6, 3);
  t.g.ui.SetActive("tree");
  std::vector<std::string> heard;
  t.tree.SetKeyListener([&](Ui& ui, Tree& tree, const TreeItemPtr& item, Key k) {
    heard.push_back(item->String() + " " + k.String());
    // A listener may rebuild the tree and change the active element.
    t.h_.children[""] = {"a", "b", "c"};
    tree.Rebuild();
    ui.SetActive("tree");
  });
  t.tree.SetCharacterListener([&](Ui&, Tree&, const TreeItemPtr& item, char32_t c) {
    heard.push_back(item->String() + " char " + std::to_string(c));
  });
  t.g.Key(KeyArrowDown);  // arrows do not reach the listener
  t.g.Key(KeyEnter);
  int flushes = t.g.screen.FlushCount();
  t.g.Char('m');
  EXPECT_EQ(t.g.screen.FlushCount(), flushes);  // characters do not redraw
  t.g.Key(KeyAltA);
  EXPECT_THAT(heard, ElementsAre("b enter", "b char 109", "b alt_a"));
  EXPECT_EQ(t.g.screen.FrontRow(2), "c     ");
}

// An empty tree has no item to hand over: the listeners are skipped, and
// keys still redraw.
TEST(TreeTest, EmptyTreeSkipsTheListeners) {
  TreeGrid t(4, 2);
  t.g.ui.SetBounds("tree", 0, 0, 4, 2);
  t.g.ui.SetActive("tree");
  int calls = 0;
  t.tree.SetKeyListener([&](Ui&, Tree&, const TreeItemPtr&, Key) { ++calls; });
  t.tree.SetCharacterListener([&](Ui&, Tree&, const TreeItemPtr&, char32_t) { ++calls; });
  const int flushes = t.g.screen.FlushCount();
  t.g.Key(KeyEnter);
  t.g.Key(KeyArrowDown);
  t.g.Char('x');
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.g.screen.FlushCount(), flushes + 2);
  EXPECT_EQ(t.tree.ActiveLine(), -1);
}

// The cursor belongs to the focused element: an inactive tree marks its
// active line only by drawing it, and leaves the cursor where the input line
// put it, whenever it redraws.
TEST(TreeTest, CursorOnlyWhileActive) {
  TreeGrid t(6, 5);
  Textbox box;
  t.g.ui.Add("input", box);
  t.h_.children[""] = {"a", "b"};
  t.tree.SetActiveLine(1, false);  // no lines yet: clamps to -1
  t.tree.Rebuild();
  t.tree.SetActiveLine(1, false);
  t.g.ui.SetBounds("input", 0, 4, 6, 5);
  t.g.ui.SetActive("input");
  t.g.Char('x');
  t.g.ui.SetBounds("tree", 1, 1, 4, 4);
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{1, 4}));
  t.tree.Rebuild();  // drawn after the input line
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{1, 4}));
  t.g.ui.Refresh();
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{1, 4}));
  EXPECT_EQ(t.g.screen.Front(1, 2), (Cell{U'b', ColorWhite | AttrBold, ColorBlack}));  // not highlighted
  // Focused, the tree takes the cursor to its active line.
  t.g.ui.SetActive("tree");
  t.g.ui.Refresh();
  EXPECT_EQ(t.g.screen.FrontCursor(), (CursorPos{1, 2}));
}

}  // namespace
}  // namespace uiterm

namespace uiterm {
namespace {

// A hierarchy from outside may be a chain of any depth: the flattening must
// not use the call stack for it (here a thread with a small one).
TEST(TreeDepth, AChainDeeperThanAnyStackIsFlattened) {
  constexpr int kDepth = 200'000;
  struct Run {
    Tree tree;
    std::vector<TreeItemPtr> chain;
    std::optional<std::vector<RenderedTreeItem>> lines;
  } run;
  for (int i = 0; i < kDepth; ++i) run.chain.push_back(std::make_shared<Item>(fmt::format("c{}", i)));
  run.tree.SetGenerator([&run](const TreeItemPtr& parent) -> std::vector<TreeItemPtr> {
    if (!parent) return {run.chain[0]};
    const int at = std::stoi(parent->String().substr(1));
    if (at + 1 >= kDepth) return {};
    return {run.chain[static_cast<size_t>(at + 1)]};
  });
  ASSERT_TRUE(basetest::RunOnSmallStack([&run] {
    run.tree.Rebuild();
    run.lines = run.tree.Lines();
  }));
  ASSERT_TRUE(run.lines);
  ASSERT_EQ(run.lines->size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(run.lines->back().Level, kDepth - 1);
  EXPECT_EQ(run.lines->back().Item->String(), fmt::format("c{}", kDepth - 1));
}

}  // namespace
}  // namespace uiterm
