/*
 * Stores a bounded history of lines and, beside it, the pieces each line wraps into at the present
 * width; drawing reads the pieces, not the lines. A new line is wrapped alone and appended, while
 * a change of width or of time stamp display wraps everything again. Pieces refer to lines by
 * running number, so dropping the oldest line leaves the other pieces valid. The scroll position
 * counts back from the newest piece and is clamped after changes that can shrink its range. Public
 * calls take the recursive toolkit lock, and the drawing they start takes it again.
 */
#include "uiterm/textview.h"

#include <algorithm>

#include "uiterm/ui.h"
#include "uiterm/utf8.h"

namespace uiterm {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line without its leading "[time]". A line without "]" has no time
// stamp to hide and is shown whole.
std::string_view withoutTimestamp(std::string_view line) {
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return line;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  return rest;
}

}  // namespace

Textview::Textview(Attribute fg, Attribute bg) : fg_(fg), bg_(bg) {}

std::string_view Textview::text(const Piece& p) const {
  return std::string_view(lines_[static_cast<uint32_t>(p.line - firstLine_)]).substr(p.offset, p.length);
}

// The width must be above zero, or the outer loop would never advance; both callers check it. A
// line with no text left after the stamp is removed yields no pieces and takes no row.
size_t Textview::wrapInto(size_t index, std::deque<Piece>& out) const {
  const int width = x1_ - x0_;
  const std::string_view line = lines_[index];
  const std::string_view text = showTimestamps_ ? line : withoutTimestamp(line);
  // Offsets are kept relative to the whole stored line. "[10:02] hello" at width 3 with stamps
  // hidden has base 8 and gives the pieces (8, 3) and (11, 2).
  const auto base = static_cast<uint32_t>(text.data() - line.data());
  size_t added = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    for (int n = 0; n < width && i < text.size(); ++n) DecodeRune(text, i);
    out.push_back(Piece{static_cast<uint32_t>(firstLine_ + index), base + static_cast<uint32_t>(start),
                        static_cast<uint32_t>(i - start)});
    ++added;
  }
  return added;
}

// With no width the pieces are dropped but the lines stay, so a later width brings the text back.
void Textview::updateParsedLines() {
  const int width = x1_ - x0_;
  if (lines_.empty() || width <= 0) {
    parsed_.clear();
    return;
  }
  std::deque<Piece> next;
  for (size_t i = 0; i < lines_.size(); ++i) wrapInto(i, next);
  parsed_ = std::move(next);
}

// 25 display lines in 10 rows allow scrolling back 15; a text that fits allows 0.
int Textview::maxCurrent() const {
  // A hidden view (no rows) still scrolls, one line at a time.
  const int h = std::max(1, y1_ - y0_);
  return std::max(0, static_cast<int>(parsed_.size()) - h);
}

void Textview::clampCurrent() { currentLine_ = std::clamp(currentLine_, 0, maxCurrent()); }

// Needs at least one stored line. Pieces are in line order, so those of the oldest line are all at
// the front; they must go before firstLine_ moves on, since it identifies them.
void Textview::dropOldest() {
  while (!parsed_.empty() && parsed_.front().line == firstLine_) parsed_.pop_front();
  lines_.pop_front();
  ++firstLine_;
}

void Textview::AddLine(std::string line) {
  auto lk = lock();
  lines_.push_back(std::move(line));
  // Only the new line is wrapped: the others' display lines cannot change.
  if (x1_ - x0_ > 0) {
    // With no width this is skipped, and the line is wrapped when uiSetBounds brings a new width.
    // At offset 5, a line that wraps into two pieces moves the reader to 7.
    const size_t added = wrapInto(lines_.size() - 1, parsed_);
    // A reader who scrolled back keeps looking at the same lines.
    if (currentLine_ > 0) currentLine_ += static_cast<int>(added);
  }
  while (lines_.size() > maxLines_) dropOldest();
  clampCurrent();
  uiDraw();
}

void Textview::Clear() {
  auto lk = lock();
  lines_.clear();
  parsed_.clear();
  // The numbering may start again because no piece is left that refers to an old number.
  firstLine_ = 0;
  currentLine_ = 0;
  uiDraw();
}

// The offset is kept as a number, not tied to a line, so the text in view can shift when lines
// wrap differently.
void Textview::ToggleTimestamps() {
  auto lk = lock();
  showTimestamps_ = !showTimestamps_;
  updateParsedLines();
  clampCurrent();
  uiDraw();
}

void Textview::ScrollUp() {
  auto lk = lock();
  if (currentLine_ < maxCurrent()) ++currentLine_;
  uiDraw();
}

void Textview::ScrollDown() {
  auto lk = lock();
  if (currentLine_ - 1 >= 0) --currentLine_;
  uiDraw();
}

void Textview::ScrollTop() {
  auto lk = lock();
  currentLine_ = maxCurrent();
  uiDraw();
}

void Textview::ScrollBottom() {
  auto lk = lock();
  currentLine_ = 0;
  uiDraw();
}

// Does not draw; the colour shows at the next draw.
void Textview::SetFg(Attribute fg) {
  auto lk = lock();
  fg_ = fg;
}

void Textview::SetBg(Attribute bg) {
  auto lk = lock();
  bg_ = bg;
}

void Textview::SetMaxLines(size_t n) {
  auto lk = lock();
  // A limit of at least 1 means AddLine never drops the line it has just added.
  maxLines_ = std::max<size_t>(1, n);
  while (lines_.size() > maxLines_) dropOldest();
  clampCurrent();
}

size_t Textview::MaxLines() const {
  auto lk = lock();
  return maxLines_;
}

int Textview::CurrentLine() const {
  auto lk = lock();
  return currentLine_;
}

bool Textview::ShowTimestamps() const {
  auto lk = lock();
  return showTimestamps_;
}

size_t Textview::LineCount() const {
  auto lk = lock();
  return lines_.size();
}

std::vector<std::string> Textview::Lines() const {
  auto lk = lock();
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

std::vector<std::string> Textview::DisplayLines() const {
  auto lk = lock();
  std::vector<std::string> r;
  r.reserve(parsed_.size());
  for (const auto& p : parsed_) r.emplace_back(text(p));
  return r;
}

void Textview::uiInitialize(Ui& ui) {
  setUi(ui);
  showTimestamps_ = true;
}

void Textview::uiSetBounds(int x0, int y0, int x1, int y1) {
  auto lk = lock();
  // Wrapping depends on the width alone; a new height changes just the scroll range, which the
  // clamp handles.
  const bool widthChanged = (x1 - x0) != (x1_ - x0_);
  x0_ = x0, y0_ = y0, x1_ = x1, y1_ = y1;
  if (widthChanged) updateParsedLines();
  clampCurrent();
  uiDraw();
}

void Textview::uiDraw() {
  auto lk = lock();
  DrawScope draw(*this);
  const long h = y1_ - y0_;
  const long n = static_cast<long>(parsed_.size());
  // The bottom row shows the display line currentLine_ back from the newest,
  // unless that would leave rows above the oldest line empty.
  const long first = std::max(0L, n - h - currentLine_);
  if (x1_ <= x0_) return;
  for (int y = y0_; y < y1_; ++y) {
    const long idx = first + (y - y0_);
    const std::string_view shown = idx < n ? text(parsed_[static_cast<size_t>(idx)]) : std::string_view();
    std::span<Cell> row = rowBuffer(x1_ - x0_);
    size_t i = 0;
    size_t k = 0;
    for (; k < row.size() && i < shown.size(); ++k) row[k] = Cell{DecodeRune(shown, i), fg_, bg_};
    // Blanks overwrite what the row showed before, also on rows below the last line.
    std::fill(row.begin() + static_cast<long>(k), row.end(), Cell{U' ', fg_, bg_});
    setRow(x0_, y, row);
  }
}

}  // namespace uiterm
