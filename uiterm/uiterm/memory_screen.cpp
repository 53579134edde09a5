/*
 * Stands in for a terminal with two grids of cells in memory. Drawing calls change back_, Flush
 * copies it to front_, and tests read either one. Input comes from a queue that the Inject calls
 * fill and that WaitForInput and FetchEvent serve; a queued resize changes the grids only when it
 * is fetched. One mutex, mu_, guards all of this, so a test may inject and inspect while another
 * thread runs the event loop.
 */
#include "uiterm/memory_screen.h"

#include <algorithm>

#include "uiterm/utf8.h"
#include "uiterm/width.h"

namespace uiterm {

namespace {
// Widened before multiplying, so no int product can overflow on the way.
// Callers have checked that x and y lie inside a w-wide grid.
size_t cellIndex(int x, int y, int w) {
  // Rows lie one after another: x 3, y 2 in a grid 80 wide is cell 163.
  return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
}
// A zero or negative side gives an empty grid; cast directly, -1 would become a huge size.
size_t cellCount(int w, int h) {
  return w <= 0 || h <= 0 ? 0 : static_cast<size_t>(w) * static_cast<size_t>(h);
}
}  // namespace

MemoryScreen::MemoryScreen(int width, int height)
    : width_(width), height_(height), back_(cellCount(width, height)), front_(cellCount(width, height)) {}

void MemoryScreen::FailInit(bool fail) {
  std::lock_guard lk(mu_);
  failInit_ = fail;
}

// The event is queued under the lock that WaitForInput holds while it tests the queue, so a
// wake-up cannot fall between its test and its sleep.
void MemoryScreen::Inject(const Event& e) {
  std::lock_guard lk(mu_);
  events_.push_back(e);
  cv_.notify_all();
}

void MemoryScreen::InjectKey(uint16_t key, uint8_t mod) {
  Inject(Event{.type = EventType::Key, .mod = mod, .key = key});
}

void MemoryScreen::InjectChar(char32_t ch, uint8_t mod) {
  Inject(Event{.type = EventType::Key, .mod = mod, .ch = static_cast<uint32_t>(ch)});
}

// Width and Height keep their old values until FetchEvent takes this event out.
void MemoryScreen::InjectResize(int width, int height) {
  Inject(Event{.type = EventType::Resize, .w = width, .h = height});
}

Cell MemoryScreen::Front(int x, int y) const {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  return front_[cellIndex(x, y, width_)];
}

Cell MemoryScreen::Back(int x, int y) const {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  return back_[cellIndex(x, y, width_)];
}

// Callers hold mu_. A row with wide glyphs gives fewer characters than columns, since continuation
// cells are left out.
std::string MemoryScreen::rowText(const std::vector<Cell>& cells, int y) const {
  std::string s;
  if (y < 0 || y >= height_) return s;
  for (int x = 0; x < width_; ++x) {
    const char32_t ch = cells[cellIndex(x, y, width_)].ch;
    if (ch != ContinuationRune) AppendRune(s, ch);  // the wide glyph before it covers it
  }
  return s;
}

std::string MemoryScreen::FrontRow(int y) const {
  std::lock_guard lk(mu_);
  return rowText(front_, y);
}

std::string MemoryScreen::BackRow(int y) const {
  std::lock_guard lk(mu_);
  return rowText(back_, y);
}

CursorPos MemoryScreen::FrontCursor() const {
  std::lock_guard lk(mu_);
  return frontCursor_;
}

CursorPos MemoryScreen::BackCursor() const {
  std::lock_guard lk(mu_);
  return backCursor_;
}

int MemoryScreen::FlushCount() const {
  std::lock_guard lk(mu_);
  return flushes_;
}

size_t MemoryScreen::PendingEvents() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

int MemoryScreen::InitCount() const {
  std::lock_guard lk(mu_);
  return inits_;
}

int MemoryScreen::ShutdownCount() const {
  std::lock_guard lk(mu_);
  return shutdowns_;
}

bool MemoryScreen::IsActive() const {
  std::lock_guard lk(mu_);
  return active_;
}

// A failed start changes neither the state nor the count. Alt mode is reset, so it has to be set
// again after each Init; the grids keep their contents.
bool MemoryScreen::Init() {
  std::lock_guard lk(mu_);
  if (failInit_) return false;
  active_ = true;
  altMode_ = false;
  ++inits_;
  return true;
}

void MemoryScreen::Shutdown() {
  std::lock_guard lk(mu_);
  active_ = false;
  ++shutdowns_;
}

void MemoryScreen::SetAltInputMode() {
  std::lock_guard lk(mu_);
  altMode_ = true;
}

void MemoryScreen::Clear(Attribute fg, Attribute bg) {
  std::lock_guard lk(mu_);
  for (auto& c : back_) c = Cell{U' ', fg, bg};
}

void MemoryScreen::SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  back_[cellIndex(x, y, width_)] = Cell{ch, fg, bg};
  mendRow(y, x, x + 1);
}

// Repairs the row after columns from up to, but not including, to were written, where the write
// may have cut a wide glyph in two. The callbacks replace only the character, so a mended cell
// keeps its colours. Callers hold mu_ and have checked y.
void MemoryScreen::mendRow(int y, int from, int to) {
  Cell* row = back_.data() + cellIndex(0, y, width_);
  MendEdges(
      width_, from, to, [&](int x) { return row[x].ch; }, [&](int x) { row[x].ch = U' '; });
}

void MemoryScreen::SetRow(int x, int y, std::span<const Cell> cells) {
  std::lock_guard lk(mu_);
  if (y < 0 || y >= height_) return;
  // Clips the run to the row. With x -2, five cells and width 80, from is 2 and to is 5, so cells
  // 2 to 4 land in columns 0 to 2. With x 78, to is 2 and the last three are dropped.
  const long from = std::max(0L, -static_cast<long>(x));
  const long to = std::min(static_cast<long>(cells.size()), static_cast<long>(width_) - x);
  // Also catches an empty run and one wholly outside the row, where to can be negative.
  if (from >= to) return;
  std::copy(cells.begin() + from, cells.begin() + to,
            back_.begin() + (static_cast<long>(y) * width_ + x + from));
  mendRow(y, static_cast<int>(x + from), static_cast<int>(x + to));
}

void MemoryScreen::Flush() {
  std::lock_guard lk(mu_);
  // A copy, not a swap: back_ keeps the frame, so the next one may redraw only what changed.
  front_ = back_;
  frontCursor_ = backCursor_;
  ++flushes_;
}

void MemoryScreen::SetCursor(int x, int y) {
  std::lock_guard lk(mu_);
  backCursor_ = CursorPos{x, y};
}

void MemoryScreen::HideCursor() {
  std::lock_guard lk(mu_);
  backCursor_ = CursorPos{};
}

int MemoryScreen::Width() const {
  std::lock_guard lk(mu_);
  return width_;
}

int MemoryScreen::Height() const {
  std::lock_guard lk(mu_);
  return height_;
}

bool MemoryScreen::WaitForInput(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // True whenever an event is queued, even if a stop was requested; false only for a stop with an
  // empty queue. The event stays queued for FetchEvent.
  return cv_.wait(lk, stop, [&] { return !events_.empty(); });
}

std::optional<Event> MemoryScreen::FetchEvent() {
  std::lock_guard lk(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  if (e.type == EventType::Resize) {
    // Keep what fits, as a terminal library's buffer does on a resize.
    std::vector<Cell> nb(cellCount(e.w, e.h));
    std::vector<Cell> nf(nb.size());
    // Going from 80x24 to 100x10 copies 80 columns of 10 rows; columns 80 to 99 stay default
    // cells. Old and new grids differ in row length, so each index uses its own width.
    for (int y = 0; y < std::min(height_, e.h); ++y) {
      for (int x = 0; x < std::min(width_, e.w); ++x) {
        nb[cellIndex(x, y, e.w)] = back_[cellIndex(x, y, width_)];
        nf[cellIndex(x, y, e.w)] = front_[cellIndex(x, y, width_)];
      }
    }
    back_ = std::move(nb);
    front_ = std::move(nf);
    // Changed only after the copy, which still needs the old width to find cells in the old grids.
    width_ = e.w;
    height_ = e.h;
  }
  return e;
}

}  // namespace uiterm
