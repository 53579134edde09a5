#pragma once
// An indented list of a hierarchy, one item per row, with one active line
// that the arrow keys move. A generator supplies the children of any item
// (and the roots, for no item); the whole hierarchy is flattened afresh on
// every Rebuild.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uiterm/view.h"

namespace uiterm {

class Tree;

// An item. Called while the tree draws, with the toolkit lock held.
class TreeItem {
 public:
  virtual ~TreeItem() = default;
  virtual std::string String() const = 0;
  // The attributes for the item's text, given the tree's and whether the
  // item's line is highlighted.
  virtual std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool active) const = 0;
  // Names the item across rebuilds, so that the highlight stays on it (or
  // on its nearest neighbour that is still there); nullopt for an item that
  // has no lasting name, for which the highlight keeps its line.
  virtual std::optional<uint64_t> TreeItemKey() const { return std::nullopt; }
};

using TreeItemPtr = std::shared_ptr<TreeItem>;

struct RenderedTreeItem {
  int Level = 0;
  TreeItemPtr Item;
};

class Tree : public View {
 public:
  // Called with nullptr for the roots; null entries are skipped. Runs under
  // the toolkit lock, on whichever thread rebuilds or first draws the tree.
  using Generator = std::function<std::vector<TreeItemPtr>(const TreeItemPtr& item)>;
  // Called on the loop's thread without the toolkit lock.
  using KeyListenerFn = std::function<void(Ui& ui, Tree& tree, const TreeItemPtr& item, Key key)>;
  using CharacterListenerFn = std::function<void(Ui& ui, Tree& tree, const TreeItemPtr& item, char32_t chr)>;

  explicit Tree(Attribute fg = ColorDefault, Attribute bg = ColorDefault);

  void SetGenerator(Generator g);
  void SetKeyListener(KeyListenerFn l);
  void SetCharacterListener(CharacterListenerFn l);
  void SetFg(Attribute fg);
  void SetBg(Attribute bg);

  // Rebuilds the lines from the generator and draws. The highlight follows
  // its item by TreeItemKey.
  void Rebuild();
  // Moves the active line (by num when relative), through the clamp; no draw.
  void SetActiveLine(int num, bool relative);
  int ActiveLine() const;
  // The flattened tree; nullopt before the first rebuild.
  std::optional<std::vector<RenderedTreeItem>> Lines() const;
  // How many lines it has (0 before the first rebuild), without the copy.
  size_t LineCount() const;

 protected:
  void uiCharacterEvent(char32_t chr) override;
  void uiDraw() override;
  void uiInitialize(Ui& ui) override;
  void uiKeyEvent(Key key) override;
  void uiSetActive(bool active) override;
  void uiSetBounds(int x0, int y0, int x1, int y1) override;

 private:
  int bounded(int line) const;
  // The line of after that the highlight on line `active` of before (the
  // old lines' keys) moves to.
  static int followedLine(const std::vector<std::optional<uint64_t>>& before,
                          const std::vector<RenderedTreeItem>& after, int active);
  void rebuildLocked();
  void appendSubtree(const TreeItemPtr& item, int level, std::vector<RenderedTreeItem>& out) const;
  TreeItemPtr activeItemLocked() const;

  Attribute fg_;
  Attribute bg_;
  Generator generator_;
  KeyListenerFn keyListener_;
  CharacterListenerFn characterListener_;
  std::optional<std::vector<RenderedTreeItem>> lines_;
  int activeLine_ = 0;
  bool active_ = false;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

}  // namespace uiterm
