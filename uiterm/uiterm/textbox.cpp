#include "uiterm/textbox.h"

#include <algorithm>

#include "uiterm/ui.h"
#include "uiterm/utf8.h"
#include "uiterm/width.h"

namespace uiterm {

Textbox::Textbox(Attribute fg, Attribute bg, InputCallback input)
    : fg_(fg), bg_(bg), input_(std::move(input)) {}

void Textbox::SetText(std::string text) {
  auto lk = lock();
  text_ = std::move(text);
  scroll_ = 0;
  landLocked(pos_);
}

void Textbox::SetPos(size_t pos) {
  auto lk = lock();
  landLocked(pos);
  uiDraw();
}

void Textbox::landLocked(size_t pos) { pos_ = glyphStartAtOrBefore(std::min(pos, text_.size())); }

void Textbox::SetFg(Attribute fg) {
  auto lk = lock();
  fg_ = fg;
}

void Textbox::SetBg(Attribute bg) {
  auto lk = lock();
  bg_ = bg;
}

void Textbox::SetInput(InputCallback input) {
  auto lk = lock();
  input_ = std::move(input);
}

std::string Textbox::Text() const {
  auto lk = lock();
  return text_;
}

size_t Textbox::Pos() const {
  auto lk = lock();
  return pos_;
}

void Textbox::uiInitialize(Ui& ui) {
  setUi(ui);
  pos_ = 0;
}

void Textbox::uiSetActive(bool active) {
  auto lk = lock();
  active_ = active;
  uiDraw();
}

void Textbox::uiSetBounds(int x0, int y0, int x1, int y1) {
  auto lk = lock();
  x0_ = x0, y0_ = y0, x1_ = x1, y1_ = y1;
  uiDraw();
}

size_t Textbox::glyphStartAtOrBefore(size_t pos) const {
  // Glyph boundaries are only known by reading forwards from one: the
  // window's start when it lies before pos, the text's start otherwise.
  size_t i = scroll_ <= pos ? scroll_ : 0;
  size_t start = i;
  while (i < pos) {
    start = i;
    NextGlyph(text_, i);
  }
  return i == pos ? pos : start;
}

size_t Textbox::previousStart() const {
  if (pos_ == 0) return 0;
  return glyphStartAtOrBefore(pos_ - 1);
}

void Textbox::keepCursorVisible(int w, int h) {
  if (pos_ < scroll_) scroll_ = glyphStartAtOrBefore(pos_);
  // The cursor needs a cell of its own after the text before it, and each
  // row but the last may lose a cell to a wide glyph that starts the next.
  const size_t room = static_cast<size_t>(w) * static_cast<size_t>(h) - 1 - static_cast<size_t>(h - 1);
  size_t total = 0;
  for (size_t i = scroll_; i < pos_;) total += static_cast<size_t>(NextGlyph(text_, i).width);
  if (total <= room) return;
  // Start the window at the first glyph from which the rest up to the
  // cursor fits.
  for (size_t i = scroll_; i < pos_;) {
    const size_t start = i;
    const auto g = static_cast<size_t>(NextGlyph(text_, i).width);
    if (total <= room) {
      scroll_ = start;
      return;
    }
    total -= g;
  }
  scroll_ = pos_;
}

void Textbox::uiDraw() {
  auto lk = lock();
  DrawScope draw(*this);
  pos_ = std::min(pos_, text_.size());
  scroll_ = std::min(scroll_, pos_);
  const int w = x1_ - x0_;
  const int h = y1_ - y0_;
  if (w <= 0 || h <= 0) {
    if (active_) setCursor(x1_, y1_);
    return;
  }
  keepCursorVisible(w, h);
  int cx = -1;
  int cy = -1;
  size_t i = scroll_;
  for (int r = 0; r < h; ++r) {
    std::span<Cell> row = rowBuffer(w);
    size_t k = 0;
    while (k < row.size()) {
      if (cx < 0 && i >= pos_) cx = static_cast<int>(k), cy = r;
      if (i >= text_.size()) break;
      size_t j = i;
      const Glyph g = NextGlyph(text_, j);
      if (k + static_cast<size_t>(g.width) > row.size()) break;
      row[k++] = Cell{g.ch, fg_, bg_};
      if (g.width == 2) row[k++] = Cell{ContinuationRune, fg_, bg_};
      i = j;
    }
    std::fill(row.begin() + static_cast<long>(k), row.end(), Cell{U' ', fg_, bg_});
    setRow(x0_, y0_ + r, row);
  }
  if (!active_) return;
  if (cx >= 0) {
    setCursor(x0_ + cx, y0_ + cy);
  } else {
    setCursor(x1_ - 1, y1_ - 1);  // a window too small for the glyph at the cursor
  }
}

void Textbox::insertLocked(char32_t chr) {
  std::string enc;
  AppendRune(enc, chr);
  pos_ = std::min(pos_, text_.size());
  text_.insert(pos_, enc);
  pos_ += enc.size();
  uiDraw();
}

void Textbox::uiCharacterEvent(char32_t chr) {
  auto lk = lock();
  insertLocked(chr);
}

void Textbox::uiKeyEvent(Key key) {
  auto lk = lock();
  pos_ = std::min(pos_, text_.size());
  switch (key.value) {
    case KeyCtrlC.value:
      text_.clear();
      pos_ = scroll_ = 0;
      uiDraw();
      break;
    case KeyEnter.value: {
      InputCallback input = input_;
      const std::string text = text_;
      Ui* u = ui();
      if (lk.owns_lock()) lk.unlock();  // the callback may draw, or wait for a thread that does
      if (input && u) input(*u, *this, text);
      if (lk.mutex()) lk.lock();
      text_.clear();
      pos_ = scroll_ = 0;
      uiDraw();
      break;
    }
    case KeySpace.value:
      insertLocked(U' ');
      break;
    case KeyBackspace.value:  // many terminals send 8 for the Backspace key
    case KeyBackspace2.value:
      if (!text_.empty() && pos_ > 0) {
        const size_t start = previousStart();
        text_.erase(start, pos_ - start);
        pos_ = start;
      }
      uiDraw();
      break;
    case KeyArrowRight.value:
      if (pos_ < text_.size()) NextGlyph(text_, pos_);
      uiDraw();
      break;
    case KeyArrowLeft.value:
      if (pos_ > 0) pos_ = previousStart();
      uiDraw();
      break;
    case KeyEnd.value:
      pos_ = text_.size();
      uiDraw();
      break;
    case KeyHome.value:
      pos_ = 0;
      uiDraw();
      break;
    default:
      break;
  }
}

}  // namespace uiterm
