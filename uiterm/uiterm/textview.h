#pragma once
// The output area: an append-only list of lines, each wrapped to the width
// by cells, the newest at the bottom; a line feed in a line starts a new
// display line. It can hide the bracketed time stamp in front of each line,
// and scroll back through the history, a line or a page at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "uiterm/view.h"

namespace uiterm {

class Textview : public View {
 public:
  explicit Textview(Attribute fg = ColorDefault, Attribute bg = ColorDefault);

  // Each of these draws.
  void AddLine(std::string line);
  void Clear();
  void ToggleTimestamps();
  // CurrentLine counts display lines back from the newest: 0 shows the
  // newest page. ScrollUp goes back one line, ScrollTop to the oldest page;
  // PageUp and PageDown move by the height less one line, so the line at
  // one edge stays in sight at the other.
  void ScrollUp();
  void ScrollDown();
  void PageUp();
  void PageDown();
  void ScrollTop();
  void ScrollBottom();

  void SetFg(Attribute fg);
  void SetBg(Attribute bg);
  // The most lines kept: adding one more drops the oldest. At least 1.
  void SetMaxLines(size_t n);
  size_t MaxLines() const;
  // The most bytes of text kept (16 MiB unless set): past it the oldest
  // lines go, and a single longer line is cut to it. At least 1.
  void SetMaxBytes(size_t n);
  size_t MaxBytes() const;
  size_t Bytes() const;
  // How many lines were added while the view was scrolled back; 0 again
  // once it shows the newest line.
  size_t NewLinesBelow() const;
  int CurrentLine() const;
  bool ShowTimestamps() const;
  size_t LineCount() const;
  std::vector<std::string> Lines() const;
  // The display lines: the lines after time-stamp removal and wrapping.
  std::vector<std::string> DisplayLines() const;

 protected:
  void uiCharacterEvent(char32_t) override {}
  void uiDraw() override;
  void uiInitialize(Ui& ui) override;
  void uiKeyEvent(Key) override {}
  void uiSetActive(bool) override {}
  void uiSetBounds(int x0, int y0, int x1, int y1) override;

 private:
  // A display line: a piece of a stored line. Stored lines never move (a
  // deque keeps its elements in place), so the pieces need no copy of the
  // text. line counts every line ever added (modulo 2^32); the stored index
  // is line - firstLine_.
  struct Piece {
    uint32_t line;
    uint32_t offset;
    uint32_t length;
  };
  std::string_view text(const Piece& p) const;
  // Appends the display lines of stored line `index`; returns how many.
  size_t wrapInto(size_t index, std::deque<Piece>& out) const;
  void updateParsedLines();
  // Keeps CurrentLine where the oldest display line is at the top at most,
  // so every scroll towards the newest moves the view.
  void clampCurrent();
  int maxCurrent() const;
  int pageStep() const;
  void dropOldest();
  void dropOverLimits();

  std::deque<std::string> lines_;
  std::deque<Piece> parsed_;
  uint32_t firstLine_ = 0;
  size_t maxLines_ = 10000;
  size_t maxBytes_ = size_t{16} << 20;
  size_t bytes_ = 0;
  size_t newBelow_ = 0;
  int currentLine_ = 0;
  Attribute fg_;
  Attribute bg_;
  bool showTimestamps_ = true;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

}  // namespace uiterm
