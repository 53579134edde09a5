#pragma once
// Helpers shared by the toolkit's tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "uiterm/memory_screen.h"
#include "uiterm/ui.h"
#include "uiterm/view.h"

namespace uiterm::testing {

// A thread-safe list of what happened, in order.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(entries_, {});
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Waits (up to a generous bound, so that a fault fails instead of
  // hanging) until the entry shows up.
  bool WaitFor(const std::string& s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& e : entries_)
        if (e == s) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A view that records what the Ui asks of it and draws a letter.
class RecordingView : public View {
 public:
  RecordingView(std::string name, Log& log, char32_t fill = U'#')
      : name_(std::move(name)), log_(log), fill_(fill) {}

 protected:
  void uiCharacterEvent(char32_t chr) override { log_.Add(name_ + ".char " + std::to_string(chr)); }
  void uiDraw() override {
    auto lk = lock();
    DrawScope d(*this);
    for (int y = y0_; y < y1_; ++y)
      for (int x = x0_; x < x1_; ++x) setCell(x, y, fill_, ColorDefault, ColorDefault);
    log_.Add(name_ + ".draw");
  }
  void uiInitialize(Ui& ui) override {
    setUi(ui);
    log_.Add(name_ + ".init");
  }
  void uiKeyEvent(Key key) override { log_.Add(name_ + ".key " + std::to_string(key.value)); }
  void uiSetActive(bool active) override { log_.Add(name_ + (active ? ".active" : ".inactive")); }
  void uiSetBounds(int x0, int y0, int x1, int y1) override {
    x0_ = x0, y0_ = y0, x1_ = x1, y1_ = y1;
    log_.Add(name_ + ".bounds " + std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) +
             "," + std::to_string(y1));
  }

 private:
  std::string name_;
  Log& log_;
  char32_t fill_;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

// An in-memory screen, already active, with a Ui on it: for view tests that
// do not need the loop.
struct Grid {
  explicit Grid(int w = 20, int h = 6) : screen(w, h), ui(nullptr, screen) { screen.Init(); }
  MemoryScreen screen;
  Ui ui;

  void Key(uiterm::Key k) {
    ui.HandleEvent(Event{.type = EventType::Key,
                         .mod = static_cast<uint8_t>(k.value >> 16),
                         .key = static_cast<uint16_t>(k.value & 0xFFFF)});
  }
  void Char(char32_t c) { ui.HandleEvent(Event{.type = EventType::Key, .ch = static_cast<uint32_t>(c)}); }
  void Type(std::u32string_view s) {
    for (char32_t c : s) Char(c);
  }
};

}  // namespace uiterm::testing
