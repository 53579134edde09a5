#pragma once
// The widget interface and the application's callback interfaces.

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uiterm/attributes.h"
#include "uiterm/keys.h"
#include "uiterm/screen.h"

namespace uiterm {

class Ui;

// A screen element's behaviour. Only the toolkit's own views implement it.
// The Ui calls uiInitialize, uiSetActive, uiSetBounds and uiDraw with its lock
// held, and uiKeyEvent and uiCharacterEvent without it, so that a view can
// release the lock around the application's callbacks (see HACKING.md).
class View {
 public:
  virtual ~View() = default;

 protected:
  friend class Ui;
  virtual void uiCharacterEvent(char32_t chr) = 0;
  virtual void uiDraw() = 0;
  virtual void uiInitialize(Ui& ui) = 0;
  virtual void uiKeyEvent(Key key) = 0;
  virtual void uiSetActive(bool active) = 0;
  virtual void uiSetBounds(int x0, int y0, int x1, int y1) = 0;

  // For the views: the Ui they were added to (nullptr before), its lock (an
  // empty lock before the view is added: nobody else can reach it then) and
  // its drawing primitives.
  Ui* ui() const { return ui_.load(std::memory_order_acquire); }
  void setUi(Ui& ui) { ui_.store(&ui, std::memory_order_release); }
  std::unique_lock<std::recursive_mutex> lock() const;
  void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) const;
  void setCursor(int x, int y) const;
  // Writes cells (x, y), (x + 1, y), ... at once; cheaper than one at a time.
  void setRow(int x, int y, std::span<Cell> cells) const;
  // A scratch row of n cells for drawing (views draw under the lock, one at
  // a time, so one buffer per view will do).
  std::span<Cell> rowBuffer(int n) const;
  // Writes the text's glyphs into the rectangle row by row, running on from
  // the end of one row to the start of the next (a wide glyph that does not
  // fit at a row's end starts the next), then spaces.
  void fillRect(std::string_view text, int x0, int y0, int x1, int y1, Attribute fg, Attribute bg) const;

  // The drawing bracket: begins in the constructor, ends in the destructor,
  // so every way out of a draw ends it. Does nothing without a Ui.
  class DrawScope {
   public:
    explicit DrawScope(const View& v);
    ~DrawScope();
    DrawScope(const DrawScope&) = delete;
    DrawScope& operator=(const DrawScope&) = delete;

   private:
    Ui* ui_;
  };

 private:
  std::atomic<Ui*> ui_{nullptr};
  mutable std::vector<Cell> row_;
};

// The application's callbacks, called on the loop's thread without any
// toolkit lock held.
class UiManager {
 public:
  virtual ~UiManager() = default;
  virtual void OnUiDoneInitialize(Ui& ui) = 0;
  virtual void OnUiInitialize(Ui& ui) = 0;
  virtual void OnUiResize(Ui& ui, int width, int height) = 0;
};

using KeyListener = std::function<void(Ui& ui, Key key)>;
using CommandListener = std::function<void(Ui& ui, const std::string& text)>;

}  // namespace uiterm
