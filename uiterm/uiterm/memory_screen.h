#pragma once
// An in-memory cell grid: records the back buffer, what the last flush sent
// to the "terminal" (the front buffer), the cursor and the number of flushes,
// and lets a test inject key, character and resize events.
//
// It has a lock of its own, so a test thread may inspect it and inject
// events while the loop draws.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "uiterm/screen.h"

namespace uiterm {

struct CursorPos {
  int x = -1;  // -1, -1: hidden
  int y = -1;
  bool operator==(const CursorPos&) const = default;
};

class MemoryScreen : public Screen {
 public:
  MemoryScreen(int width, int height);

  // Makes the next Init fail.
  void FailInit(bool fail);

  // Events, as the terminal library would report them.
  void Inject(const Event& e);
  void InjectKey(uint16_t key, uint8_t mod = 0);
  void InjectChar(char32_t ch, uint8_t mod = 0);
  // The grid takes the new size when the event is fetched, as a terminal
  // library does.
  void InjectResize(int width, int height);

  // What the terminal shows: the state at the last flush.
  Cell Front(int x, int y) const;
  // The row's characters as UTF-8 (a continuation cell adds nothing: the
  // wide glyph before it covers it).
  std::string FrontRow(int y) const;
  CursorPos FrontCursor() const;
  // The back buffer and cursor as drawn so far.
  Cell Back(int x, int y) const;
  std::string BackRow(int y) const;
  CursorPos BackCursor() const;
  int FlushCount() const;
  // Injected events not fetched yet.
  size_t PendingEvents() const;
  int InitCount() const;
  int ShutdownCount() const;

  bool IsActive() const override;
  bool Init() override;
  void Shutdown() override;
  void SetAltInputMode() override;
  void Clear(Attribute fg, Attribute bg) override;
  void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override;
  void SetRow(int x, int y, std::span<const Cell> cells) override;
  void Flush() override;
  void SetCursor(int x, int y) override;
  void HideCursor() override;
  int Width() const override;
  int Height() const override;
  bool WaitForInput(std::stop_token stop) override;
  std::optional<Event> FetchEvent() override;

 private:
  std::string rowText(const std::vector<Cell>& cells, int y) const;
  // Keeps row y valid after cells [from, to) were written (see MendEdges).
  void mendRow(int y, int from, int to);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int width_;
  int height_;
  std::vector<Cell> back_;
  std::vector<Cell> front_;
  CursorPos backCursor_;
  CursorPos frontCursor_;
  std::deque<Event> events_;
  bool active_ = false;
  bool failInit_ = false;
  bool altMode_ = false;
  int flushes_ = 0;
  int inits_ = 0;
  int shutdowns_ = 0;
};

}  // namespace uiterm
