/*
 * Keeps one string with its colours and fills a rectangle with it. The setters only store values
 * under the view's lock, whereas new bounds draw at once.
 */
#include "uiterm/label.h"

#include "uiterm/ui.h"

namespace uiterm {

Label::Label(std::string text, Attribute fg, Attribute bg) : text_(std::move(text)), fg_(fg), bg_(bg) {}

void Label::SetText(std::string text) {
  auto lk = lock();
  text_ = std::move(text);
}

void Label::SetFg(Attribute fg) {
  auto lk = lock();
  fg_ = fg;
}

void Label::SetBg(Attribute bg) {
  auto lk = lock();
  bg_ = bg;
}

std::string Label::Text() const {
  auto lk = lock();
  return text_;
}

Attribute Label::Fg() const {
  auto lk = lock();
  return fg_;
}

Attribute Label::Bg() const {
  auto lk = lock();
  return bg_;
}

void Label::uiInitialize(Ui& ui) { setUi(ui); }

void Label::uiSetBounds(int x0, int y0, int x1, int y1) {
  x0_ = x0, y0_ = y0, x1_ = x1, y1_ = y1;
  uiDraw();
}

void Label::uiDraw() {
  auto lk = lock();
  // Declared after the lock, so the draw scope ends first, while the lock is still held.
  DrawScope draw(*this);
  fillRect(text_, x0_, y0_, x1_, y1_, fg_, bg_);
}

}  // namespace uiterm
