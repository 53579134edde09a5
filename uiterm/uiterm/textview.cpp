/*
 * Stored lines live in lines_, and parsed_ holds the pieces of them that make up the display
 * lines, in the same order. Adding a line wraps just that line; a change of width or of the
 * time-stamp setting wraps everything again. Limits drop lines from the front of both queues
 * together. The scroll position counts back from the newest display line, so it is clamped again
 * whenever the display lines or the height change. Mutators call uiDraw with their lock still
 * held, so lock() has to allow nesting.
 */
#include "uiterm/textview.h"

#include <algorithm>

#include "uiterm/ui.h"
#include "uiterm/width.h"

namespace uiterm {
namespace {

// Compares plain chars, so the bytes of a multi-byte UTF-8 character never match and no locale is
// involved.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line without its leading "[time]". A line without "]" has no time
// stamp to hide and is shown whole.
std::string_view withoutTimestamp(std::string_view line) {
  // The first ']' ends the stamp and later ones stay: "[12:30] a [b] " becomes "a [b]".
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

size_t Textview::wrapInto(size_t index, std::deque<Piece>& out) const {
  const auto width = static_cast<size_t>(std::max(0, x1_ - x0_));
  const std::string_view line = lines_[index];
  const std::string_view text = showTimestamps_ ? line : withoutTimestamp(line);
  // Works because text is a view into line itself; offsets are stored relative to the whole line,
  // stamp included.
  const auto base = static_cast<uint32_t>(text.data() - line.data());
  const auto id = static_cast<uint32_t>(firstLine_ + index);
  size_t added = 0;
  auto piece = [&](size_t from, size_t to) {
    out.push_back(Piece{id, base + static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)});
    ++added;
  };
  // Each line feed starts a display line; each of those wraps by cells.
  size_t start = 0;
  // For "a\n\nb" the pieces are 0-1, an empty one at 2, and 3-4; start then becomes 5, past the
  // size of 4, and the loop ends. Empty text gives no display line at all.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(0, end);
    if (start == end) piece(start, end);
    for (size_t i = start; i < end;) {
      size_t next = FitWidth(segment, i, width);
      // Without this step i would not advance and the loop would never end.
      if (next == i) NextGlyph(segment, next);  // wider than the view: it goes alone
      piece(i, next);
      i = next;
    }
    start = end + 1;
  }
  return added;
}

void Textview::updateParsedLines() {
  const int width = x1_ - x0_;
  // With no width there is nothing to wrap to; uiSetBounds builds the pieces once the width
  // changes.
  if (lines_.empty() || width <= 0) {
    parsed_.clear();
    return;
  }
  std::deque<Piece> next;
  for (size_t i = 0; i < lines_.size(); ++i) wrapInto(i, next);
  parsed_ = std::move(next);
}

int Textview::maxCurrent() const {
  // A hidden view (no rows) still scrolls, one line at a time.
  const int h = std::max(1, y1_ - y0_);
  // With 25 display lines and 10 rows the furthest scroll is 15, which puts the oldest line on the
  // top row.
  return std::max(0, static_cast<int>(parsed_.size()) - h);
}

void Textview::clampCurrent() {
  currentLine_ = std::clamp(currentLine_, 0, maxCurrent());
  if (currentLine_ == 0) newBelow_ = 0;
}

int Textview::pageStep() const { return std::max(1, y1_ - y0_ - 1); }

// The pieces must go while firstLine_ still names the line they belong to, and the size must be
// read before the string is popped.
void Textview::dropOldest() {
  while (!parsed_.empty() && parsed_.front().line == firstLine_) parsed_.pop_front();
  bytes_ -= lines_.front().size();
  lines_.pop_front();
  ++firstLine_;
}

// The byte limit never removes the last remaining line.
void Textview::dropOverLimits() {
  while (lines_.size() > maxLines_ || (lines_.size() > 1 && bytes_ > maxBytes_)) dropOldest();
}

void Textview::AddLine(std::string line) {
  auto lk = lock();
  if (line.size() > maxBytes_) {
    // Cut on a character's first byte, so the end stays valid UTF-8.
    size_t cut = maxBytes_;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // Only the new line is wrapped: the others' display lines cannot change.
  if (x1_ - x0_ > 0) {
    const size_t added = wrapInto(lines_.size() - 1, parsed_);
    // A reader who scrolled back keeps looking at the same lines.
    if (currentLine_ > 0) {
      // If the new line wraps to 2 display lines, 3 back becomes 5 back, which is the same text.
      // newBelow_ grows by one stored line, however many display lines it makes.
      currentLine_ += static_cast<int>(added);
      ++newBelow_;
    }
  }
  dropOverLimits();
  clampCurrent();
  uiDraw();
}

void Textview::Clear() {
  auto lk = lock();
  lines_.clear();
  parsed_.clear();
  bytes_ = 0;
  // Numbering can restart because no piece with an old number is left in parsed_.
  firstLine_ = 0;
  currentLine_ = 0;
  newBelow_ = 0;
  uiDraw();
}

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
  clampCurrent();
  uiDraw();
}

void Textview::PageUp() {
  auto lk = lock();
  currentLine_ = std::min(maxCurrent(), currentLine_ + pageStep());
  uiDraw();
}

void Textview::PageDown() {
  auto lk = lock();
  currentLine_ = std::max(0, currentLine_ - pageStep());
  clampCurrent();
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
  newBelow_ = 0;
  uiDraw();
}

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
  maxLines_ = std::max<size_t>(1, n);
  dropOverLimits();
  clampCurrent();
}

size_t Textview::MaxLines() const {
  auto lk = lock();
  return maxLines_;
}

void Textview::SetMaxBytes(size_t n) {
  auto lk = lock();
  maxBytes_ = std::max<size_t>(1, n);
  dropOverLimits();
  clampCurrent();
}

size_t Textview::MaxBytes() const {
  auto lk = lock();
  return maxBytes_;
}

size_t Textview::Bytes() const {
  auto lk = lock();
  return bytes_;
}

size_t Textview::NewLinesBelow() const {
  auto lk = lock();
  return newBelow_;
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
  // Must be worked out before the old bounds are overwritten. A change of height alone leaves the
  // wrapping valid.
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
    const size_t k = LayoutCells(shown, i, row, fg_, bg_);
    std::fill(row.begin() + static_cast<long>(k), row.end(), Cell{U' ', fg_, bg_});
    setRow(x0_, y, row);
  }
}

}  // namespace uiterm
