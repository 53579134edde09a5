#include "uiterm/textbox.h"

#include <algorithm>

#include "uiterm/ui.h"
#include "uiterm/utf8.h"

namespace uiterm {

Textbox::Textbox(Attribute fg, Attribute bg, InputCallback input)
    : fg_(fg), bg_(bg), input_(std::move(input)) {}

void Textbox::SetText(std::string text) {
  auto lk = lock();
  text_ = std::move(text);
  landLocked(pos_);
}

void Textbox::SetPos(size_t pos) {
  auto lk = lock();
  landLocked(pos);
  uiDraw();
}

void Textbox::landLocked(size_t pos) {
  pos_ = std::min(pos, text_.size());
  // Land on a character boundary as the decoder sees it.
  size_t i = 0;
  size_t start = 0;
  while (i < pos_) {
    start = i;
    DecodeRune(text_, i);
  }
  if (i != pos_) pos_ = start;
}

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

void Textbox::uiDraw() {
  auto lk = lock();
  DrawScope draw(*this);
  pos_ = std::min(pos_, text_.size());
  fillRect(text_, x0_, y0_, x1_, y1_, fg_, bg_);
  if (!active_) return;
  const long w = x1_ - x0_;
  const long h = y1_ - y0_;
  const long cells = (w > 0 && h > 0) ? w * h : 0;
  const auto n = static_cast<long>(RuneCount(std::string_view(text_).substr(0, pos_)));
  if (n < cells) {
    setCursor(x0_ + static_cast<int>(n % w), y0_ + static_cast<int>(n / w));
  } else {
    setCursor(x1_, y1_);
  }
}

size_t Textbox::previousStart() const {
  size_t i = 0;
  size_t start = 0;
  while (i < pos_) {
    start = i;
    DecodeRune(text_, i);
  }
  return start;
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
      pos_ = 0;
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
      pos_ = 0;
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
      if (pos_ < text_.size()) DecodeRune(text_, pos_);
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
