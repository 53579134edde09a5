// The channel tree: items, the generator, Enter and the volume keys.
#include "tolvan/tolvan.h"
#include "tolvan/tree_item.h"

namespace tolvan {

std::string TreeItem::String() const { return name; }
std::pair<uiterm::Attribute, uiterm::Attribute> TreeItem::TreeItemStyle(uiterm::Attribute fg,
                                                                        uiterm::Attribute bg, bool) const {
  return {fg, bg};
}

std::vector<uiterm::TreeItemPtr> Tolvan::TreeItemBuild(const uiterm::TreeItemPtr&) { return {}; }
void Tolvan::TreeItemKeyPress(uiterm::Ui&, uiterm::Tree&, const uiterm::TreeItemPtr&, uiterm::Key) {}
void Tolvan::TreeItemCharacter(uiterm::Ui&, uiterm::Tree&, const uiterm::TreeItemPtr&, char32_t) {}
void Tolvan::changeVolume(const std::vector<quorle::UserPtr>&, float) {}

}  // namespace tolvan
