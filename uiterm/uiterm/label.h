#pragma once
// A text shown in a rectangle, row after row; it takes no input.

#include <string>

#include "uiterm/view.h"

namespace uiterm {

class Label : public View {
 public:
  explicit Label(std::string text = {}, Attribute fg = ColorDefault, Attribute bg = ColorDefault);

  // Changing a field does not redraw; Refresh does.
  void SetText(std::string text);
  void SetFg(Attribute fg);
  void SetBg(Attribute bg);
  std::string Text() const;
  Attribute Fg() const;
  Attribute Bg() const;

 protected:
  void uiCharacterEvent(char32_t) override {}
  void uiDraw() override;
  void uiInitialize(Ui& ui) override;
  void uiKeyEvent(Key) override {}
  void uiSetActive(bool) override {}
  void uiSetBounds(int x0, int y0, int x1, int y1) override;

 private:
  std::string text_;
  Attribute fg_;
  Attribute bg_;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

}  // namespace uiterm
