#include "uiterm/tree.h"

#include <algorithm>
#include <unordered_map>

#include "uiterm/ui.h"
#include "uiterm/width.h"

namespace uiterm {

Tree::Tree(Attribute fg, Attribute bg) : fg_(fg), bg_(bg) {}

void Tree::SetGenerator(Generator g) {
  auto lk = lock();
  generator_ = std::move(g);
}

void Tree::SetKeyListener(KeyListenerFn l) {
  auto lk = lock();
  keyListener_ = std::move(l);
}

void Tree::SetCharacterListener(CharacterListenerFn l) {
  auto lk = lock();
  characterListener_ = std::move(l);
}

void Tree::SetFg(Attribute fg) {
  auto lk = lock();
  fg_ = fg;
}

void Tree::SetBg(Attribute bg) {
  auto lk = lock();
  bg_ = bg;
}

// With no lines, a request for 0 or more gives -1, which names no row; activeItemLocked tests for
// it. With 4 lines, 10 becomes 3.
int Tree::bounded(int line) const {
  const int n = lines_ ? static_cast<int>(lines_->size()) : 0;
  if (line < 0) return 0;
  if (line > n - 1) return n - 1;
  return line;
}

void Tree::SetActiveLine(int num, bool relative) {
  auto lk = lock();
  activeLine_ = bounded(relative ? activeLine_ + num : num);
}

int Tree::ActiveLine() const {
  auto lk = lock();
  return activeLine_;
}

std::optional<std::vector<RenderedTreeItem>> Tree::Lines() const {
  auto lk = lock();
  return lines_;
}

size_t Tree::LineCount() const {
  auto lk = lock();
  return lines_ ? lines_->size() : 0;
}

// Needs a generator and a hierarchy without cycles, since visited items are not remembered.
void Tree::appendSubtree(const TreeItemPtr& item, int level, std::vector<RenderedTreeItem>& out) const {
  // Depth first with a stack of our own: the hierarchy comes from outside
  // (a server's channels), and a chain deep enough would overflow the call
  // stack of a recursive walk.
  std::vector<RenderedTreeItem> pending{{level, item}};
  while (!pending.empty()) {
    RenderedTreeItem next = std::move(pending.back());
    pending.pop_back();
    if (!next.Item) continue;
    auto children = generator_(next.Item);
    out.push_back(next);
    // Pushed in reverse so that the first child is popped first: A with children B and C comes out
    // as A, B, everything below B, then C.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back({next.Level + 1, *it});
  }
}

int Tree::followedLine(const std::vector<std::optional<uint64_t>>& before,
                       const std::vector<RenderedTreeItem>& after, int active) {
  if (active < 0 || static_cast<size_t>(active) >= before.size() || !before[static_cast<size_t>(active)])
    return active;
  std::unordered_map<uint64_t, int> where;
  where.reserve(after.size());
  for (size_t k = 0; k < after.size(); ++k) {
    if (auto key = after[k].Item->TreeItemKey()) where.try_emplace(*key, static_cast<int>(k));
  }
  auto find = [&](size_t k) -> std::optional<int> {
    if (!before[k]) return std::nullopt;
    auto it = where.find(*before[k]);
    if (it == where.end()) return std::nullopt;
    return it->second;
  };
  const auto a = static_cast<size_t>(active);
  // The item itself, or else the nearest one that is still there, looking
  // below and above by turns (below first: that is where the item's own
  // line would have gone on).
  for (size_t d = 0; d < before.size(); ++d) {
    if (a + d < before.size()) {
      if (auto line = find(a + d)) return *line;
    }
    if (d > 0 && d <= a) {
      if (auto line = find(a - d)) return *line;
    }
  }
  return active;
}

void Tree::rebuildLocked() {
  if (!generator_) {
    lines_.emplace();
    return;
  }
  // The old lines go before the new ones are made (a big server's tree is
  // tens of megabytes); what the highlight needs of them is their keys.
  std::vector<std::optional<uint64_t>> before;
  if (lines_) {
    before.reserve(lines_->size());
    for (const auto& l : *lines_) before.push_back(l.Item->TreeItemKey());
  }
  lines_.reset();
  std::vector<RenderedTreeItem> out;
  for (const auto& root : generator_(nullptr)) appendSubtree(root, 0, out);
  activeLine_ = followedLine(before, out, activeLine_);
  lines_ = std::move(out);
  activeLine_ = bounded(activeLine_);
  uiDraw();
}

void Tree::Rebuild() {
  auto lk = lock();
  rebuildLocked();
}

// The caller holds the lock. The returned pointer shares ownership, so the item outlives a
// rebuild.
TreeItemPtr Tree::activeItemLocked() const {
  if (!lines_ || activeLine_ < 0 || activeLine_ >= static_cast<int>(lines_->size())) return nullptr;
  return (*lines_)[static_cast<size_t>(activeLine_)].Item;
}

void Tree::uiInitialize(Ui& ui) { setUi(ui); }

void Tree::uiSetActive(bool active) {
  auto lk = lock();
  active_ = active;
  uiDraw();
}

void Tree::uiSetBounds(int x0, int y0, int x1, int y1) {
  auto lk = lock();
  x0_ = x0, y0_ = y0, x1_ = x1, y1_ = y1;
  uiDraw();
}

void Tree::uiDraw() {
  auto lk = lock();
  DrawScope draw(*this);
  if (!lines_) rebuildLocked();  // its draw nests inside this one
  const int h = y1_ - y0_;
  if (h <= 0) return;
  const int first = activeLine_ > 0 ? (activeLine_ / h) * h : 0;
  const int n = static_cast<int>(lines_->size());
  for (int y = y0_; y < y1_; ++y) {
    const int line = first + (y - y0_);
    const RenderedTreeItem* r = line < n ? &(*lines_)[static_cast<size_t>(line)] : nullptr;
    std::string text;
    Attribute itemFg = fg_;
    Attribute itemBg = bg_;
    if (r) {
      text = r->Item->String();
      std::tie(itemFg, itemBg) = r->Item->TreeItemStyle(fg_, bg_, active_ && line == activeLine_);
    }
    if (x1_ > x0_) {
      std::span<Cell> row = rowBuffer(x1_ - x0_);
      std::fill(row.begin(), row.end(), Cell{U' ', fg_, bg_});
      if (r) {
        const size_t indent = std::min(row.size(), 2 * static_cast<size_t>(std::max(0, r->Level)));
        size_t i = 0;
        LayoutCells(text, i, row.subspan(indent), itemFg, itemBg);
      }
      setRow(x0_, y, row);
    }
    // Only the focused tree takes the terminal cursor; otherwise it stays
    // with the input line.
    if (active_ && line == activeLine_) setCursor(x0_, y);
  }
}

void Tree::uiKeyEvent(Key key) {
  auto lk = lock();
  if (key == KeyArrowDown) {
    activeLine_ = bounded(activeLine_ + 1);
  } else if (key == KeyArrowUp) {
    activeLine_ = bounded(activeLine_ - 1);
  } else {
    // Copies, because once the lock is released another thread, or the listener itself, may
    // replace the listener or rebuild the lines.
    KeyListenerFn listener = keyListener_;
    TreeItemPtr item = activeItemLocked();
    Ui* u = ui();
    // An empty tree has no item to hand over: the listener is skipped.
    if (listener && item && u) {
      // The listener may wait for a thread that draws, so it must not run under the lock. The
      // tests of lk cover the empty lock of a tree without a Ui, on which unlock and lock would
      // throw.
      if (lk.owns_lock()) lk.unlock();
      listener(*u, *this, item, key);
      if (lk.mutex()) lk.lock();
    }
  }
  // Drawn after the listener, so a change it made to the active line shows at once.
  uiDraw();
}

// Unlike a key, a character causes no draw here; a listener that changes what the tree shows has
// to draw it, for instance through Rebuild.
void Tree::uiCharacterEvent(char32_t chr) {
  auto lk = lock();
  CharacterListenerFn listener = characterListener_;
  TreeItemPtr item = activeItemLocked();
  Ui* u = ui();
  if (listener && item && u) {
    if (lk.owns_lock()) lk.unlock();
    listener(*u, *this, item, chr);
  }
}

}  // namespace uiterm
