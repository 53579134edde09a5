#include "uiterm/ui.h"

#include <algorithm>

#include "uiterm/utf8.h"
#include "uiterm/width.h"

namespace uiterm {

// The view helpers live here: they reach into the Ui.
std::unique_lock<std::recursive_mutex> View::lock() const {
  // A view not yet added to a Ui has no lock to take and gets an empty one, so its setters work
  // before Add.
  if (Ui* u = ui()) return u->Lock();
  return {};
}

void View::setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) const {
  if (Ui* u = ui()) u->setCell(x, y, ch, fg, bg);
}

void View::setCursor(int x, int y) const {
  if (Ui* u = ui()) u->setCursor(x, y);
}

void View::setRow(int x, int y, std::span<Cell> cells) const {
  if (Ui* u = ui()) u->setRow(x, y, cells);
}

// The buffer is reused and never shrinks, so the cells still hold the previous row: fill every one
// before setRow. A later call may move the storage, which ends the use of earlier spans.
std::span<Cell> View::rowBuffer(int n) const {
  if (n <= 0) return {};
  if (row_.size() < static_cast<size_t>(n)) row_.resize(static_cast<size_t>(n));
  return std::span<Cell>(row_.data(), static_cast<size_t>(n));
}

// The Ui is remembered, so that the destructor ends the bracket on the same Ui that began it.
View::DrawScope::DrawScope(const View& v) : ui_(v.ui()) {
  if (ui_) ui_->beginDraw();
}

View::DrawScope::~DrawScope() {
  if (ui_) ui_->endDraw();
}

Ui::Ui(UiManager* manager, Screen& screen) : manager_(manager), screen_(screen) {}

Ui::~Ui() = default;

// Only the pointer is kept, so the view must outlive its use by this Ui. The new element has empty
// bounds until SetBounds is called.
std::expected<void, const UiError*> Ui::Add(const std::string& name, View& view) {
  auto lk = Lock();
  auto [it, inserted] = elements_.try_emplace(name);
  if (!inserted) return std::unexpected(&ErrViewExists);
  it->second.name = name;
  it->second.view = &view;
  view.uiInitialize(*this);
  return {};
}

std::expected<void, const UiError*> Ui::SetBounds(const std::string& name, int x0, int y0, int x1, int y1) {
  auto lk = Lock();
  auto it = elements_.find(name);
  if (it == elements_.end()) return std::unexpected(&ErrViewMissing);
  Element& e = it->second;
  e.x0 = x0, e.y0 = y0, e.x1 = x1, e.y1 = y1;
  e.view->uiSetBounds(x0, y0, x1, y1);
  return {};
}

void Ui::SetActive(const std::string& name) {
  auto lk = Lock();
  auto it = elements_.find(name);
  // An unknown name is no error: it leaves no view active.
  Element* next = it == elements_.end() ? nullptr : &it->second;
  // The old view is told first, so the new one draws last and its cursor position stands.
  // Activating the view that is already active sends it false, then true.
  if (activeElement_) activeElement_->view->uiSetActive(false);
  activeElement_ = next;
  if (activeElement_) activeElement_->view->uiSetActive(true);
}

std::string Ui::Active() const {
  auto lk = Lock();
  return activeElement_ ? activeElement_->name : std::string();
}

void Ui::SetClearAttributes(Attribute fg, Attribute bg) {
  auto lk = Lock();
  fg_ = fg;
  bg_ = bg;
}

std::pair<int, int> Ui::Size() const {
  auto lk = Lock();
  if (!screen_.IsActive()) return {0, 0};
  return {screen_.Width(), screen_.Height()};
}

void Ui::beginDraw() { drawCount_.fetch_add(1, std::memory_order_acq_rel); }

void Ui::endDraw() {
  auto lk = Lock();
  // fetch_sub returns the count before the subtraction, so 1 means the last open bracket. In
  // Refresh the count is at least 1 while each view goes to 2 and back, so no view flushes by
  // itself. The count is shared by all threads: a draw from another thread inside an open bracket
  // is flushed with it.
  if (drawCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) screen_.Flush();
}

void Ui::setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  // The two ways a view writes cells, so no view can put a control
  // character, a combining mark or half a wide glyph on the terminal.
  Cell c{ch, fg, bg};
  SanitizeCells(std::span<Cell>(&c, 1));
  screen_.SetCell(x, y, c.ch, c.fg, c.bg);
}

void Ui::setRow(int x, int y, std::span<Cell> cells) {
  SanitizeCells(cells);
  screen_.SetRow(x, y, cells);
}

void Ui::setCursor(int x, int y) { screen_.SetCursor(x, y); }

void Ui::Refresh() {
  auto lk = Lock();
  if (!screen_.IsActive()) return;
  beginDraw();
  // Ends the bracket even if a view's draw throws; otherwise the count would stay above zero and
  // nothing would be flushed again.
  struct End {
    Ui* ui;
    ~End() { ui->endDraw(); }
  } end{this};
  screen_.Clear(fg_, bg_);
  // Hidden first, so the cursor shows only if a view places it while drawing.
  screen_.HideCursor();
  // The map has no fixed order, so views should not rely on which one is drawn last where they
  // overlap.
  for (auto& [name, e] : elements_) e.view->uiDraw();
}

void Ui::AddKeyListener(KeyListener listener, std::optional<Key> key) {
  if (!key) return;
  auto lk = Lock();
  keyListeners_[key->value].push_back(std::move(listener));
}

void Ui::AddCommandListener(CommandListener listener, const std::string& cmd) {
  auto lk = Lock();
  commandListeners_[cmd].push_back(std::move(listener));
}

void Ui::HandleEvent(const Event& e) {
  switch (e.type) {
    case EventType::Resize:
      resizeAndRefresh(e.w, e.h);
      break;
    case EventType::Key:
      // A plain character goes to the active view alone. With a modifier it becomes a key, its
      // code raised by KeyAltOffset for each unit of mod, so key listeners can see it.
      if (e.ch != 0 && e.mod == 0) {
        onCharacterEvent(static_cast<char32_t>(e.ch));
      } else {
        const uint32_t base = e.ch != 0 ? e.ch : e.key;
        onKeyEvent(Key{base + static_cast<uint32_t>(e.mod) * KeyAltOffset});
      }
      break;
    default:
      break;
  }
}

void Ui::resizeAndRefresh(int w, int h) {
  // The layout's SetBounds calls each draw a view; inside this bracket they
  // only fill the back buffer, and the terminal sees the new screen once.
  // The lock is not held: the manager's code runs as it always does.
  beginDraw();
  struct End {
    Ui* ui;
    ~End() { ui->endDraw(); }
  } end{this};
  if (manager_) manager_->OnUiResize(*this, w, h);
  // After the manager's layout, so the views are drawn at their new bounds.
  Refresh();
}

void Ui::onCharacterEvent(char32_t chr) {
  View* v = nullptr;
  {
    auto lk = Lock();
    if (activeElement_) v = activeElement_->view;
  }
  if (v) v->uiCharacterEvent(chr);
}

void Ui::onKeyEvent(Key key) {
  std::vector<KeyListener> listeners;
  {
    auto lk = Lock();
    // A copy, so a listener may add listeners while the list is being run.
    if (auto it = keyListeners_.find(key.value); it != keyListeners_.end()) listeners = it->second;
  }
  for (auto& l : listeners) l(*this, key);
  // Looked up after the listeners have run: if one of them changes the active view, the new view
  // receives this same key.
  View* v = nullptr;
  {
    auto lk = Lock();
    if (activeElement_) v = activeElement_->view;
  }
  if (v) v->uiKeyEvent(key);
}

// Splits at the first space: "say hello there" gives the listeners of "say" the text "hello
// there", while those of "*" get the whole line. Without a space the whole line is the word and
// the rest is empty. Both lists are copied before the first listener runs.
void Ui::HandleCommand(std::string_view line) {
  const size_t sp = line.find(' ');
  const std::string word(line.substr(0, sp));
  const std::string rest(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  std::vector<CommandListener> forWord;
  std::vector<CommandListener> forAll;
  {
    auto lk = Lock();
    if (auto it = commandListeners_.find(word); it != commandListeners_.end()) forWord = it->second;
    if (auto it = commandListeners_.find("*"); it != commandListeners_.end()) forAll = it->second;
  }
  for (auto& l : forWord) l(*this, rest);
  const std::string whole(line);
  for (auto& l : forAll) l(*this, whole);
}

void Ui::Close() {
  std::lock_guard lk(closeMu_);
  // A request made while no loop is running is forgotten and does not end the next one.
  if (!closeOpen_) return;
  if (closeWaiting_ < CloseQueueSize) ++closeWaiting_;
  wake_.Signal();
}

bool Ui::takeClose() {
  std::lock_guard lk(closeMu_);
  if (closeWaiting_ == 0) return false;
  --closeWaiting_;
  return true;
}

void Ui::Post(std::function<void(Ui&)> work) {
  if (!work) return;
  {
    std::lock_guard lk(postMu_);
    // A dropped piece is destroyed on return, outside the lock: its
    // captures may post in turn.
    if (!postOpen_) return;
    posted_.push_back(std::move(work));
  }
  wake_.Signal();
}

std::optional<std::function<void(Ui&)>> Ui::takePosted() {
  std::lock_guard lk(postMu_);
  if (posted_.empty()) return std::nullopt;
  // Moved out of the queue, so the loop runs it without postMu_ and the work may itself call Post.
  std::optional<std::function<void(Ui&)>> w(std::move(posted_.front()));
  posted_.pop_front();
  return w;
}

void Ui::setPostOpen(bool open) {
  std::deque<std::function<void(Ui&)>> dropped;
  {
    std::lock_guard lk(postMu_);
    postOpen_ = open;
    if (!open) dropped.swap(posted_);
  }
  // Destroyed here, unlocked, for the same reason as in Post.
}

void Ui::pollEvents(std::stop_token stop) {
  while (screen_.WaitForInput(stop)) {
    // Hand over everything that is ready, in batches; termbox may hold
    // several keys from one read in its own buffer, where poll(2) cannot see
    // them, and a paste is thousands of them.
    for (;;) {
      std::vector<Event> batch;
      bool error = false;
      {
        auto lk = Lock();
        while (batch.size() < MaxEventBatch && !error) {
          std::optional<Event> e = screen_.FetchEvent();
          if (!e) break;
          error = e->type == EventType::Error;
          batch.push_back(*e);
        }
      }
      if (batch.empty()) break;
      if (!events_.Send(std::move(batch), stop)) return;
      if (error) break;  // go back to waiting rather than ask again at once
    }
  }
}

void Ui::handleBatch(const std::vector<Event>& batch) {
  for (size_t k = 0; k < batch.size();) {
    const auto typed = [&](size_t at) {
      return at < batch.size() && batch[at].type == EventType::Key && batch[at].ch != 0 && batch[at].mod == 0;
    };
    if (!typed(k)) {
      HandleEvent(batch[k++]);
      continue;
    }
    // A run of typed characters (a paste) reaches the terminal once, not
    // once per character. Other events go one at a time: their listeners
    // may wait for work that draws, and that should show meanwhile.
    beginDraw();
    struct End {
      Ui* ui;
      ~End() { ui->endDraw(); }
    } end{this};
    while (typed(k)) HandleEvent(batch[k++]);
  }
}

void Ui::Run(CommandQueue* cmds) {
  {
    auto lk = Lock();
    if (screen_.IsActive()) return;  // someone else's loop: leave its posts alone
    if (!screen_.Init()) {
      setPostOpen(false);  // no loop will run what waits
      return;
    }
    screen_.SetAltInputMode();
  }
  setPostOpen(true);
  {
    std::lock_guard lk(closeMu_);
    closeOpen_ = true;
    closeWaiting_ = 0;
  }
  events_.Reopen();
  events_.Watch(&wake_);
  if (cmds) cmds->Watch(&wake_);
  std::jthread poller([this](std::stop_token st) { pollEvents(st); });

  // Restores the terminal on every way out, a throwing callback included.
  struct Restore {
    Ui* ui;
    CommandQueue* cmds;
    std::jthread& poller;
    ~Restore() {
      {
        std::lock_guard lk(ui->closeMu_);
        ui->closeOpen_ = false;
        ui->closeWaiting_ = 0;
      }
      ui->setPostOpen(false);
      poller.request_stop();
      ui->events_.Close();
      poller.join();
      ui->events_.Watch(nullptr);
      if (cmds) cmds->Watch(nullptr);
      auto lk = ui->Lock();
      ui->screen_.Shutdown();
    }
  } restore{this, cmds, poller};

  if (manager_) {
    manager_->OnUiInitialize(*this);
    manager_->OnUiDoneInitialize(*this);
  }
  const auto [w, h] = Size();
  resizeAndRefresh(w, h);

  // No source has priority: each turn starts the search at the next one.
  unsigned turn = 0;
  for (;;) {
    const uint64_t seen = wake_.Epoch();
    bool handled = false;
    bool closing = false;
    for (unsigned k = 0; k < 4 && !handled; ++k) {
      switch ((turn + k) % 4) {
        case 0:
          if (auto batch = events_.TryRecv()) {
            handleBatch(*batch);
            handled = true;
          }
          break;
        case 1:
          if (cmds) {
            if (auto line = cmds->TryRecv()) {
              HandleCommand(*line);
              handled = true;
            }
          }
          break;
        case 2:
          if (auto work = takePosted()) {
            (*work)(*this);
            handled = true;
          }
          break;
        default:
          if (takeClose()) handled = closing = true;
          break;
      }
    }
    ++turn;
    if (closing) break;
    if (!handled) wake_.WaitChange(seen);
  }
}

}  // namespace uiterm

namespace uiterm {

void View::fillRect(std::string_view text, int x0, int y0, int x1, int y1, Attribute fg, Attribute bg) const {
  if (x1 <= x0) return;
  size_t i = 0;
  for (int y = y0; y < y1; ++y) {
    std::span<Cell> row = rowBuffer(x1 - x0);
    const size_t k = LayoutCells(text, i, row, fg, bg);
    std::fill(row.begin() + static_cast<long>(k), row.end(), Cell{U' ', fg, bg});
    setRow(x0, y, row);
  }
}

}  // namespace uiterm
