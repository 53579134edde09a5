#pragma once
// The screen manager and event loop.
//
// Thread safety: one recursive lock per Ui serialises every access to the
// element table, the listener tables, the views and the cell grid. Every
// public operation here and on the views takes it. Application code never
// runs under it except the tree's generator and item callbacks, which run
// while the tree draws. The loop holds it only while it touches toolkit
// state, never while it runs a listener, a manager callback or a view's
// callback, so a thread that the loop waits for (the dial inside
// OnUiDoneInitialize waiting for the read task) can always draw.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "uiterm/attributes.h"
#include "uiterm/keys.h"
#include "uiterm/queue.h"
#include "uiterm/screen.h"
#include "uiterm/view.h"

namespace uiterm {

// A fixed error of the screen manager: one object per error, compared by
// identity (`r.error() == &ErrViewExists`).
class UiError {
 public:
  constexpr explicit UiError(std::string_view text) : text_(text) {}
  UiError(const UiError&) = delete;
  UiError& operator=(const UiError&) = delete;
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

inline constexpr UiError ErrViewExists{"view already exists"};
inline constexpr UiError ErrViewMissing{"view does not exist"};

// Command lines for the loop, handed over without buffering.
using CommandQueue = Rendezvous<std::string>;

inline constexpr int CloseQueueSize = 10;

class Ui {
 public:
  // manager may be null (no callbacks). The screen must outlive the Ui.
  Ui(UiManager* manager, Screen& screen);
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Fails with ErrViewExists, changing nothing.
  std::expected<void, const UiError*> Add(const std::string& name, View& view);
  // Fails with ErrViewMissing.
  std::expected<void, const UiError*> SetBounds(const std::string& name, int x0, int y0, int x1, int y1);
  void SetActive(const std::string& name);
  // The active element's name; empty when none is active.
  std::string Active() const;
  void Refresh();
  // The event loop; returns when Close is requested, and also at once when
  // the terminal is already active or cannot be initialised. Nothing is
  // reported either way. cmds may be null.
  void Run(CommandQueue* cmds);
  // Asks a running loop to end. Never blocks: with CloseQueueSize requests
  // already waiting, one more changes nothing and is dropped. Work still
  // posted when the loop ends is dropped.
  void Close();
  // Hands work to the loop's thread, from any thread, without ever
  // blocking: the queue has no bound. Work runs in the order posted, one
  // piece per turn of the loop, taking turns with keys, commands and
  // resizes, and never inside the caller (work posted from a callback runs
  // after it returns). Work posted before Run or while its start-up
  // callbacks run waits for the loop proper. Once a loop has ended (or Run
  // could not start the terminal) work is dropped, pending and new alike,
  // until the next Run starts: work from between two runs belongs to a
  // loop that is over and never runs in the next one.
  void Post(std::function<void(Ui&)> work);
  void AddKeyListener(KeyListener listener, std::optional<Key> key);
  void AddCommandListener(CommandListener listener, const std::string& cmd);

  // The attributes Refresh clears the screen with.
  void SetClearAttributes(Attribute fg, Attribute bg);
  // The terminal's size in cells (0, 0 while it is not active).
  std::pair<int, int> Size() const;

  // What the loop does with one terminal event or command line, on the
  // calling thread. The loop uses these; so do tests.
  void HandleEvent(const Event& e);
  void HandleCommand(std::string_view line);

  // The toolkit lock, for an application that needs several changes to be
  // seen together (set a label's text and refresh, say). Do not wait for
  // another thread while holding it.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mu_); }

  // The drawing bracket: the outermost endDraw flushes.
  void beginDraw();
  void endDraw();

 private:
  friend class View;

  struct Element {
    std::string name;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    View* view = nullptr;
  };

  void resizeAndRefresh(int w, int h);
  void handleBatch(const std::vector<Event>& batch);
  void onCharacterEvent(char32_t chr);
  void onKeyEvent(Key key);
  void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg);
  void setCursor(int x, int y);
  void setRow(int x, int y, std::span<Cell> cells);
  void pollEvents(std::stop_token stop);
  bool takeClose();
  std::optional<std::function<void(Ui&)>> takePosted();
  // Opens or closes the post queue; closing it drops what is waiting.
  void setPostOpen(bool open);

  mutable std::recursive_mutex mu_;
  UiManager* manager_;
  Screen& screen_;
  Attribute fg_ = ColorDefault;
  Attribute bg_ = ColorDefault;
  std::atomic<int32_t> drawCount_{0};
  std::unordered_map<std::string, Element> elements_;
  Element* activeElement_ = nullptr;  // nodes of elements_ never move
  std::unordered_map<uint32_t, std::vector<KeyListener>> keyListeners_;
  std::unordered_map<std::string, std::vector<CommandListener>> commandListeners_;

  // The loop's sources, each signalling wake_.
  Wakeup wake_;
  // The poller's batches of events, at most MaxEventBatch each.
  static constexpr size_t MaxEventBatch = 4096;
  Rendezvous<std::vector<Event>> events_;
  std::mutex closeMu_;
  bool closeOpen_ = false;  // the terminal is active: close requests count
  int closeWaiting_ = 0;
  std::mutex postMu_;
  bool postOpen_ = true;  // until a loop ends; reopened by the next Run
  std::deque<std::function<void(Ui&)>> posted_;
};

}  // namespace uiterm
