#include "uiterm/termbox_screen.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termbox.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "uiterm/width.h"

namespace uiterm {
namespace {

// termbox is one terminal per process.
std::atomic<bool> g_termboxInUse{false};

// SIGWINCH: termbox's own handler (which feeds termbox's pipe, so that its
// peek reports the resize and resizes its buffers) and then ours, which
// wakes WaitForInput.
std::atomic<void (*)(int)> g_termboxHandler{nullptr};
// -1 means there is no pipe, and the handler then skips the write.
std::atomic<int> g_winchWrite{-1};
struct sigaction g_beforeInit;  // restored after shutdown: termbox leaves its handler behind

std::string termName() {
  const char* t = std::getenv("TERM");
  return t ? t : "";
}

void onWinch(int sig) {
  // The signal may land between a failed call and its look at errno, so the handler must leave
  // errno as it found it.
  const int saved = errno;
  if (auto h = g_termboxHandler.load()) h(sig);
  const int fd = g_winchWrite.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &b, 1);  // a full pipe already has a wake-up in it
  }
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  // Ends when read fails on an empty descriptor, so it needs O_NONBLOCK; a blocking descriptor
  // would hang here.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// termbox asks wcwidth how many cells a character takes, and skips the cells
// a wide one covers; in the C locale every character is one cell to it. So
// its widths come from a UTF-8 locale, set for the calling thread only while
// it works: the process's own locale stays as the program set it. glibc's
// widths are also the ones a terminal on this system (tmux among them) uses.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

class InUtf8Locale {
 public:
  InUtf8Locale() : before_(utf8Locale() ? uselocale(utf8Locale()) : static_cast<locale_t>(nullptr)) {}
  ~InUtf8Locale() {
    if (before_) uselocale(before_);
  }
  InUtf8Locale(const InUtf8Locale&) = delete;
  InUtf8Locale& operator=(const InUtf8Locale&) = delete;

 private:
  locale_t before_;
};

// The cells the terminal gives c (call inside InUtf8Locale): 0 for one it
// would draw into the cell before, -1 for one it does not know (termbox
// then takes one cell, a terminal may take none).
int terminalWidth(char32_t c) { return wcwidth(static_cast<wchar_t>(c)); }

}  // namespace

uint16_t TermboxAttribute(Attribute a, bool foreground) {
  // Our colour numbers are termbox's (TB_DEFAULT 0 .. TB_WHITE 8).
  auto r = static_cast<uint16_t>(ColorOf(a));
  if (foreground) {
    if (a & AttrBold) r |= TB_BOLD;
    if (a & AttrUnderline) r |= TB_UNDERLINE;
    if (a & AttrReverse) r |= TB_REVERSE;
  }
  return r;
}

TermboxScreen::TermboxScreen(std::string tty) : tty_(std::move(tty)) {}

TermboxScreen::~TermboxScreen() {
  if (active_) Shutdown();
}

bool TermboxScreen::IsActive() const { return active_; }

bool TermboxScreen::Init() {
  if (active_) return true;
  bool expected = false;
  initError_.clear();
  // The atomic exchange lets just one of two simultaneous Inits through. From here on each failing
  // return must clear the flag, or no screen could start again.
  if (!g_termboxInUse.compare_exchange_strong(expected, true)) {
    initError_ = "another screen has the terminal";
    return false;
  }

  UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  // Formatted at once, since the calls below may overwrite errno.
  if (!tty) initError_ = fmt::format("{}: {}", tty_, std::strerror(errno));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int pipeFds[2] = {-1, -1};
  const bool piped = pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0;
  UniqueFd winchRead(pipeFds[0]);
  UniqueFd winchWrite(pipeFds[1]);
  if (!tty || !wake || !piped) {
    if (initError_.empty()) initError_ = std::strerror(errno);
    g_termboxInUse = false;
    return false;
  }
  // Saved before termbox installs its own handler, so that a failed Init and Shutdown can both put
  // it back.
  sigaction(SIGWINCH, nullptr, &g_beforeInit);
  // termbox takes the descriptor over, also when it fails.
  const int fd = tty.release();
  if (const int r = tb_init_fd(fd); r < 0) {
    initError_ = r == TB_EUNSUPPORTED_TERMINAL ? fmt::format("unsupported terminal type \"{}\"", termName())
                                               : fmt::format("termbox could not set the terminal up ({})", r);
    sigaction(SIGWINCH, &g_beforeInit, nullptr);
    g_termboxInUse = false;
    return false;
  }
  struct sigaction tbAction {};
  sigaction(SIGWINCH, nullptr, &tbAction);
  // Reads back the handler termbox has just installed so that onWinch can call it. An SA_SIGINFO
  // handler takes three arguments and cannot be called with the signal number alone.
  g_termboxHandler = (tbAction.sa_flags & SA_SIGINFO) ? nullptr : tbAction.sa_handler;
  // Both globals are set before onWinch is installed, because a signal may arrive right after
  // that.
  g_winchWrite = winchWrite.get();
  struct sigaction ours {};
  ours.sa_handler = onWinch;
  sigemptyset(&ours.sa_mask);
  // Restarts interrupted calls elsewhere in the process. poll is not restarted even so, hence the
  // EINTR check in WaitForInput.
  ours.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &ours, nullptr);

  ttyFd_ = fd;
  winchRead_ = std::move(winchRead);
  winchWrite_ = std::move(winchWrite);
  wakeFd_ = std::move(wake);
  active_ = true;
  return true;
}

void TermboxScreen::Shutdown() {
  if (!active_) return;
  // Our handler goes first: once termbox has closed its pipe, its handler
  // would write to a descriptor number that may already be reused.
  sigaction(SIGWINCH, &g_beforeInit, nullptr);
  g_termboxHandler = nullptr;
  g_winchWrite = -1;
  tb_shutdown();  // closes ttyFd_
  ttyFd_ = -1;
  winchRead_.reset();
  winchWrite_.reset();
  wakeFd_.reset();
  active_ = false;
  g_termboxInUse = false;
}

void TermboxScreen::SetAltInputMode() {
  if (active_) tb_select_input_mode(TB_INPUT_ALT);
}

void TermboxScreen::Clear(Attribute fg, Attribute bg) {
  if (!active_) return;
  // tb_clear fills with the attributes set last, so these go first.
  tb_set_clear_attributes(TermboxAttribute(fg, true), TermboxAttribute(bg, false));
  tb_clear();
}

void TermboxScreen::SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  const Cell c{ch, fg, bg};
  SetRow(x, y, std::span<const Cell>(&c, 1));
}

void TermboxScreen::SetRow(int x, int y, std::span<const Cell> cells) {
  if (!active_ || y < 0 || y >= tb_height()) return;
  const int w = tb_width();
  const int from = std::max(x, 0);
  const InUtf8Locale utf8;
  for (size_t k = 0; k < cells.size(); ++k, ++x) {
    const Cell& c = cells[k];
    const bool inside = x >= 0 && x < w;
    auto put = [&](int at, uint32_t ch) {
      if (at >= 0 && at < w)
        tb_change_cell(at, y, ch, TermboxAttribute(c.fg, true), TermboxAttribute(c.bg, false));
    };
    if (c.ch == ContinuationRune) {
      // termbox keeps 0 in the cells a wide character covers.
      if (inside) put(x, 0);
      continue;
    }
    const bool wide = k + 1 < cells.size() && cells[k + 1].ch == ContinuationRune;
    // Where termbox (and so the terminal) would give the character another
    // width than the layout did, it shows as U+FFFD, and a continuation
    // after it as a space, so the two never disagree about where a cell is.
    if (c.ch >= 0x80 && terminalWidth(c.ch) != (wide ? 2 : 1)) {
      put(x, 0xFFFD);
      if (wide) {
        ++k, ++x;
        put(x, U' ');
      }
      continue;
    }
    if (inside) put(x, static_cast<uint32_t>(c.ch));
  }
  const int to = std::min(x, w);
  tb_cell* row = tb_cell_buffer() + static_cast<ptrdiff_t>(y) * w;
  MendEdges(
      w, from, to,
      [&](int at) { return row[at].ch == 0 ? ContinuationRune : static_cast<char32_t>(row[at].ch); },
      [&](int at) { row[at].ch = U' '; });
}

void TermboxScreen::Flush() {
  if (!active_) return;
  const InUtf8Locale utf8;
  tb_present();
}

void TermboxScreen::SetCursor(int x, int y) {
  if (active_) tb_set_cursor(x, y);
}

void TermboxScreen::HideCursor() {
  if (active_) tb_set_cursor(TB_HIDE_CURSOR, TB_HIDE_CURSOR);
}

int TermboxScreen::Width() const { return active_ ? tb_width() : 0; }

int TermboxScreen::Height() const { return active_ ? tb_height() : 0; }

bool TermboxScreen::WaitForInput(std::stop_token stop) {
  // Runs on the thread that requests the stop, or right here if that has already happened, and
  // makes poll return. It holds the bare descriptor number, so Shutdown must not close wakeFd_
  // while a wait is running.
  std::stop_callback wake(stop, [fd = wakeFd_.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return false;
    pollfd fds[3] = {{ttyFd_, POLLIN, 0}, {winchRead_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    const int r = poll(fds, 3, -1);
    if (r < 0) {
      // A handler ran; if it was onWinch, the next poll finds its byte in the pipe.
      if (errno == EINTR) continue;
      return !stop.stop_requested();
    }
    if (fds[2].revents) {
      drain(wakeFd_.get());
      if (stop.stop_requested()) return false;
    }
    // Emptied so that one resize does not wake every later wait; the resize itself still reaches
    // FetchEvent through termbox's own pipe.
    if (fds[1].revents) drain(winchRead_.get());
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // The terminal is gone. termbox will report the error; pace the
      // retries instead of spinning on a descriptor that stays ready.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate stays false and nobody notifies, so this ends after 200 ms or on a stop.
      cv.wait_for(lk, stop, std::chrono::milliseconds(200), [] { return false; });
      return !stop.stop_requested();
    }
    if (fds[0].revents || fds[1].revents) return true;
  }
}

std::optional<Event> TermboxScreen::FetchEvent() {
  if (!active_) return std::nullopt;
  tb_event ev{};
  // Returns the event's type, 0 when nothing is ready, or a negative number on an error.
  const int r = tb_peek_event(&ev, 0);
  if (r == 0) return std::nullopt;
  if (r < 0) return Event{.type = EventType::Error};
  Event e;
  e.mod = ev.mod;
  e.key = ev.key;
  e.ch = ev.ch;
  switch (r) {
    case TB_EVENT_KEY:
      e.type = EventType::Key;
      break;
    case TB_EVENT_RESIZE:
      e.type = EventType::Resize;
      e.w = ev.w;
      e.h = ev.h;
      break;
    case TB_EVENT_MOUSE:
      e.type = EventType::Mouse;
      break;
    default:
      e.type = EventType::Interrupt;
      break;
  }
  return e;
}

}  // namespace uiterm
