#pragma once
// The one-line text input. Shows its text, puts the terminal cursor at the
// editing position while active, and hands the line to Input on Enter. A
// text longer than the box scrolls sideways, by cells, so that the cursor
// always has a cell; the editing keys move over whole glyphs.

#include <functional>
#include <string>

#include "uiterm/view.h"

namespace uiterm {

class Textbox : public View {
 public:
  // Called on the loop's thread without the toolkit lock; the box clears
  // itself after it returns.
  using InputCallback = std::function<void(Ui& ui, Textbox& box, const std::string& text)>;

  explicit Textbox(Attribute fg = ColorDefault, Attribute bg = ColorDefault, InputCallback input = nullptr);

  // The editing position stays where it was, moved back onto the new text
  // (to its end, or to the start of the glyph it would split).
  void SetText(std::string text);
  void SetFg(Attribute fg);
  void SetBg(Attribute bg);
  void SetInput(InputCallback input);
  std::string Text() const;
  // The editing position, a byte offset into Text.
  size_t Pos() const;
  // Moves the editing position (kept to the text, on the start of the
  // character it would split) and redraws the box.
  void SetPos(size_t pos);

 protected:
  void uiCharacterEvent(char32_t chr) override;
  void uiDraw() override;
  void uiInitialize(Ui& ui) override;
  void uiKeyEvent(Key key) override;
  void uiSetActive(bool active) override;
  void uiSetBounds(int x0, int y0, int x1, int y1) override;

 private:
  void insertLocked(char32_t chr);
  void landLocked(size_t pos);   // pos_ = pos, kept to the text and a glyph start
  size_t previousStart() const;  // where the glyph ending at pos_ begins
  // The start of the glyph that holds byte pos (pos itself on a boundary).
  size_t glyphStartAtOrBefore(size_t pos) const;
  // Moves the window's start so the cursor shows in w x h cells.
  void keepCursorVisible(int w, int h);

  std::string text_;
  Attribute fg_;
  Attribute bg_;
  InputCallback input_;
  bool active_ = false;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  size_t pos_ = 0;
  size_t scroll_ = 0;  // the glyph the window starts at, a byte offset
};

}  // namespace uiterm
