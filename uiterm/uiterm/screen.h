#pragma once
// The cell-grid layer: what the screen manager and the views need of a
// terminal. Two implementations: TermboxScreen (the real terminal) and
// MemoryScreen (tests and benchmarks).
//
// None of these operations is thread-safe; the Ui calls every one of them
// under its lock, except WaitForInput, which only waits and touches nothing
// that the others use.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "uiterm/attributes.h"

namespace uiterm {

enum class EventType { Key, Resize, Mouse, Error, Interrupt };

// A terminal event. For a key: mod is 1 when Alt was held, key the 16-bit
// key code, ch the character (0 when the key has none). For a resize: the
// new width and height.
struct Event {
  EventType type = EventType::Key;
  uint8_t mod = 0;
  uint16_t key = 0;
  uint32_t ch = 0;
  int w = 0;
  int h = 0;
};

inline constexpr uint8_t ModAlt = 1;

// The character of the second cell of a wide glyph: the terminal shows the
// glyph over both cells, so nothing is drawn into this one.
inline constexpr char32_t ContinuationRune = 0x110000;

struct Cell {
  char32_t ch = U' ';
  Attribute fg = ColorDefault;
  Attribute bg = ColorDefault;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;

  virtual bool IsActive() const = 0;
  // Takes over the terminal; false when that fails.
  virtual bool Init() = 0;
  // Restores the terminal.
  virtual void Shutdown() = 0;
  // An Escape that starts no known sequence marks the next key as Alt.
  virtual void SetAltInputMode() = 0;
  virtual void Clear(Attribute fg, Attribute bg) = 0;
  // Cells outside the screen are ignored.
  virtual void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) = 0;
  // Cells (x, y), (x + 1, y), ...; those outside the screen are ignored.
  virtual void SetRow(int x, int y, std::span<const Cell> cells) {
    for (const Cell& c : cells) SetCell(x++, y, c.ch, c.fg, c.bg);
  }
  virtual void Flush() = 0;
  virtual void SetCursor(int x, int y) = 0;
  virtual void HideCursor() = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // Blocks until an event may be ready, without touching the grid, so it
  // runs outside the Ui's lock. False once stop is requested.
  virtual bool WaitForInput(std::stop_token stop) = 0;
  // The next event if one is ready; never blocks. Called under the Ui lock.
  virtual std::optional<Event> FetchEvent() = 0;
};

}  // namespace uiterm
