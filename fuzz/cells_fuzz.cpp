// Arbitrary bytes laid out as cells: the first two bytes choose the width and
// where a second, overlapping write starts; the rest is the text. Whatever the
// text, a row never gets more cells than its width, the text's width is the
// sum of its glyphs', a cut text fits its cells, and the screen's rows stay
// valid: a continuation cell only ever sits right after a wide glyph and a
// wide glyph always has its continuation, however views overwrite each other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "require.h"
#include "uiterm/label.h"
#include "uiterm/memory_screen.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/ui.h"
#include "uiterm/width.h"

namespace {

using uiterm::Cell;
using uiterm::ContinuationRune;

void requireValidRow(const std::vector<Cell>& row) {
  for (size_t k = 0; k < row.size(); ++k) {
    const bool wide = uiterm::RuneWidth(row[k].ch) == 2 && row[k].ch != ContinuationRune;
    if (row[k].ch == ContinuationRune) {
      FUZZ_REQUIRE(k > 0 && uiterm::RuneWidth(row[k - 1].ch) == 2 && row[k - 1].ch != ContinuationRune);
    } else {
      FUZZ_REQUIRE(uiterm::RuneWidth(row[k].ch) >= 1);
      FUZZ_REQUIRE(uiterm::ShownRune(row[k].ch) == row[k].ch);
    }
    if (wide) FUZZ_REQUIRE(k + 1 < row.size() && row[k + 1].ch == ContinuationRune);
  }
}

void requireValidScreen(const uiterm::MemoryScreen& s) {
  for (int y = 0; y < s.Height(); ++y) {
    std::vector<Cell> row;
    for (int x = 0; x < s.Width(); ++x) row.push_back(s.Back(x, y));
    requireValidRow(row);
  }
}

void layout(std::string_view text, size_t width) {
  std::vector<Cell> row(width);
  size_t i = 0;
  const size_t k = uiterm::LayoutCells(text, i, row, uiterm::ColorDefault, uiterm::ColorDefault);
  FUZZ_REQUIRE(k <= width && i <= text.size());
  row.resize(k);
  requireValidRow(row);
  // What was laid out takes as many cells as its width says.
  FUZZ_REQUIRE(uiterm::TextWidth(text.substr(0, i)) == k);
  FUZZ_REQUIRE(uiterm::FitWidth(text, 0, width) == i);
  FUZZ_REQUIRE(uiterm::TextWidth(uiterm::CutToWidth(text, width)) <= width);
  const std::string shown = uiterm::ShownText(text);
  FUZZ_REQUIRE(uiterm::TextWidth(shown) == uiterm::TextWidth(text));
  FUZZ_REQUIRE(uiterm::ShownText(shown) == shown);
}

void views(std::string_view text, int width, int offset) {
  uiterm::MemoryScreen screen(width, 4);
  screen.Init();
  uiterm::Ui ui(nullptr, screen);
  uiterm::Textview out;
  uiterm::Label label;
  uiterm::Textbox input;
  ui.Add("out", out);
  ui.Add("label", label);
  ui.Add("input", input);
  // Overlapping on purpose: the views write over each other's glyphs.
  ui.SetBounds("out", 0, 0, width, 3);
  ui.SetBounds("label", offset % width, 1, width, 3);
  ui.SetBounds("input", 0, 3, width, 4);
  ui.SetActive("input");
  out.AddLine(std::string(text));
  label.SetText(std::string(text));
  input.SetText(std::string(text));
  ui.Refresh();
  requireValidScreen(screen);
  out.AddLine(std::string(text.substr(text.size() / 2)));
  requireValidScreen(screen);
  const uiterm::CursorPos c = screen.BackCursor();
  FUZZ_REQUIRE(c.x >= 0 && c.x < width && c.y == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % 40;
  const int offset = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  layout(text, static_cast<size_t>(width));
  views(text, width, offset);
  return 0;
}
