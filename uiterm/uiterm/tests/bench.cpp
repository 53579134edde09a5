// Figures for the toolkit's hot paths on the in-memory grid.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uiterm/label.h"
#include "uiterm/memory_screen.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"
#include "uiterm/ui.h"

namespace {

using namespace uiterm;

// Gives 72 characters for a one-digit number and 77 for a six-digit one, so a line is shorter than
// both widths timed below, 80 and 250.
std::string chatLine(int i) {
  return "[12:34:56] somebody: message number " + std::to_string(i) + " with some ordinary chat text in it";
}

// AddLine with a history of N lines, drawing included, in an output area of
// the given size. Each iteration starts from a fresh view holding N lines
// (filled without drawing) and times 1,000 more; the reported time is per
// line.
void addLine(benchmark::State& state, int w, int h) {
  const int history = static_cast<int>(state.range(0));
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    MemoryScreen screen(w, h);
    screen.Init();
    Ui ui(nullptr, screen);
    Textview out;
    ui.Add("out", out);
    ui.SetBounds("out", 0, 0, w, 0);  // no rows while filling: wrapped, not drawn
    for (int i = 0; i < history; ++i) out.AddLine(chatLine(i));
    ui.SetBounds("out", 0, 0, w, h);
    // The clock starts after the fill and the second SetBounds, so neither counts.
    const auto start = std::chrono::steady_clock::now();
    // Numbering goes on from the history, so no text repeats. The view grows while timed: with a
    // history of 1,000 the figure is an average over 1,000 to 2,000 lines.
    for (int i = 0; i < kBatch; ++i) out.AddLine(chatLine(history + i));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // In seconds for one line: a batch of 5 ms reports 0.005 / 1000, or 5 microseconds. The
    // library uses this value only for benchmarks registered with UseManualTime.
    state.SetIterationTime(took.count() / kBatch);
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " area, per line");
}

void BM_TextviewAddLine_80x22(benchmark::State& state) { addLine(state, 80, 22); }
void BM_TextviewAddLine_250x76(benchmark::State& state) { addLine(state, 250, 76); }
// The wrapping alone: an area without rows draws nothing.
void BM_TextviewAddLine_NoRows(benchmark::State& state) { addLine(state, 80, 0); }

// The iteration count is fixed because the library would otherwise repeat until the manual times
// add up to its minimum. Those are tiny next to the untimed fill of up to 100,000 lines, so a run
// would take very long.
BENCHMARK(BM_TextviewAddLine_80x22)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextviewAddLine_250x76)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextviewAddLine_NoRows)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

class Item : public TreeItem {
 public:
  explicit Item(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }
  // The active item swaps its two colours, so it stands out whatever colours the tree passes in.
  std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool active) const override {
    return active ? std::pair{bg, fg} : std::pair{fg, bg};
  }
  std::vector<TreeItemPtr> children;

 private:
  std::string s_;
};

// 5,000 items: a root, 50 channels, 4,949 users spread over them.
std::shared_ptr<Item> bigTree() {
  auto root = std::make_shared<Item>("Root");
  for (int c = 0; c < 50; ++c)
    root->children.push_back(std::make_shared<Item>("Channel " + std::to_string(c)));
  for (int u = 0; u < 4949; ++u) {
    // Users go round the channels in turn: 4,949 is 98 * 50 + 49, so channels 0 to 48 get 99 users
    // and channel 49 gets 98. The cast holds because the children were all made as Item above.
    auto& ch = static_cast<Item&>(*root->children[static_cast<size_t>(u % 50)]);
    ch.children.push_back(std::make_shared<Item>("user" + std::to_string(u)));
  }
  return root;
}

void BM_TreeRebuildAndDraw5000(benchmark::State& state) {
  MemoryScreen screen(250, 80);
  screen.Init();
  Ui ui(nullptr, screen);
  Tree tree(ColorWhite, ColorBlack);
  auto root = bigTree();
  tree.SetGenerator([&](const TreeItemPtr& p) -> std::vector<TreeItemPtr> {
    // A null parent stands for the top level, which holds the root alone; any other item answers
    // with a copy of its children.
    if (!p) return {root};
    return static_cast<const Item&>(*p).children;
  });
  ui.Add("tree", tree);
  // Rows 1 up to but not including 77, the 76 rows named in the label.
  ui.SetBounds("tree", 0, 1, 250, 77);
  ui.SetActive("tree");
  // Puts the active line halfway down the 5,000 items, far from the first screenful.
  tree.SetActiveLine(2500, false);
  for (auto _ : state) tree.Rebuild();
  state.SetLabel(std::to_string(tree.Lines()->size()) + " items, 250x76 area");
}
BENCHMARK(BM_TreeRebuildAndDraw5000)->Unit(benchmark::kMicrosecond);

// A whole-screen Refresh with the application's layout on 250x80.
void BM_Refresh250x80(benchmark::State& state) {
  const int w = 250, h = 80;
  MemoryScreen screen(w, h);
  screen.Init();
  Ui ui(nullptr, screen);
  Label status(" Connected ", ColorBlack, ColorWhite);
  Label inputStatus("[Root]", ColorBlack, ColorWhite);
  Textbox input(ColorWhite, ColorBlack);
  Textview out(ColorWhite, ColorBlack);
  Tree tree(ColorWhite, ColorBlack);
  ui.Add("status", status);
  ui.Add("input", input);
  ui.Add("inputstatus", inputStatus);
  ui.Add("output", out);
  ui.Add("tree", tree);
  const int a = h - 4;
  // No rows during the fill, as in addLine; the real height comes after it.
  ui.SetBounds("output", 0, 1, w, 1);
  // Three texts joined make 216 to 222 characters, which nearly fill a 250-column row.
  for (int i = 0; i < 1000; ++i) out.AddLine(chatLine(i) + chatLine(i) + chatLine(i));
  ui.SetBounds("output", 0, 1, w, a + 1);
  // The tree belongs to the layout but gets no rows here, so the output area has the space to
  // itself.
  ui.SetBounds("tree", 0, 1, w, 1);
  ui.SetBounds("status", 0, h - 2, w, h - 1);
  ui.SetBounds("inputstatus", 0, h - 1, 6, h);
  ui.SetBounds("input", 7, h - 1, w, h);
  ui.SetActive("input");
  input.SetText("typing something");
  for (auto _ : state) ui.Refresh();
  state.SetLabel("in-memory grid, output area full");
}
BENCHMARK(BM_Refresh250x80)->Unit(benchmark::kMicrosecond);

}  // namespace

// A paste into the input line: N characters waiting at the terminal, taken
// by the real loop (in batches, each drawn once) until the line holds them
// all. Linear: the time per character stays flat across the arguments.
void BM_PasteIntoInputLine(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    MemoryScreen screen(120, 40);
    Ui ui(nullptr, screen);
    Textbox input;
    ui.Add("input", input);
    ui.SetBounds("input", 10, 39, 120, 40);
    ui.SetActive("input");
    for (size_t i = 0; i < n; ++i)
      screen.InjectChar(i % 7 == 6 ? U' ' : U'a' + static_cast<char32_t>(i % 26));
    const auto start = std::chrono::steady_clock::now();
    std::jthread loop([&] { ui.Run(nullptr); });
    while (input.Pos() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ui.Close();
    loop.join();
    state.SetIterationTime(took.count());
  }
  state.SetLabel(std::to_string(n) + " characters, whole paste");
  state.counters["per_char"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PasteIntoInputLine)
    ->Arg(60000)
    ->Arg(600000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
