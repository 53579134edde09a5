#pragma once
// The cell grid on libtermbox.
//
// termbox keeps its state in globals and is not thread-safe: its poll reads
// the terminal into its input buffer and, on a resize, rewrites the size
// that drawing reads. So the poll must not run while another thread draws.
// This backend therefore never blocks inside termbox: WaitForInput waits in
// poll(2) on the terminal's descriptor and on a pipe fed by SIGWINCH, and
// FetchEvent asks termbox for an event with a zero time-out, under the Ui's
// lock like every drawing call.
//
// Only one TermboxScreen can be active in a process (termbox has one
// terminal); Init fails while another one is. The Ui refers to its screen,
// so a screen does not move.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "uiterm/screen.h"

namespace uiterm {

using base::UniqueFd;

// termbox's colour number and flags for an attribute. Flags count only in a
// foreground attribute.
uint16_t TermboxAttribute(Attribute a, bool foreground);

class TermboxScreen : public Screen {
 public:
  // tty: the terminal device to take over.
  explicit TermboxScreen(std::string tty = "/dev/tty");
  ~TermboxScreen() override;
  TermboxScreen(const TermboxScreen&) = delete;
  TermboxScreen& operator=(const TermboxScreen&) = delete;

  bool IsActive() const override;
  bool Init() override;
  // Why the last Init failed; empty after a successful one.
  const std::string& InitError() const { return initError_; }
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
  std::string tty_;
  std::string initError_;
  bool active_ = false;
  int ttyFd_ = -1;       // termbox owns it (and closes it at shutdown)
  UniqueFd winchRead_;   // read end of the SIGWINCH pipe
  UniqueFd winchWrite_;  // its write end, for the signal handler
  UniqueFd wakeFd_;      // eventfd that interrupts WaitForInput on stop
};

}  // namespace uiterm
