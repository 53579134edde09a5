#pragma once
// A line of the channel tree (one user or one channel of the mirror), the
// tree made from the mirror, and the volume step. Pure: no screen, no I/O.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorle/channel.h"
#include "quorle/user.h"
#include "tolvan/text/marks.h"
#include "uiterm/tree.h"

namespace tolvan {

class ChannelItem;

// A line of the tree: a user's (User set), or a channel's (a ChannelItem).
// A user's line holds only what it draws, as a big server has a hundred
// thousand of them.
class TreeItem : public uiterm::TreeItem {
 public:
  quorle::UserPtr User;

  // The user's name and marks, or "#" and the channel's name, as read when
  // the item was built (inside Client::Do), so drawing never touches the
  // mirror; only the talking mark is looked up as it is drawn.
  std::string String() const override;
  std::pair<uiterm::Attribute, uiterm::Attribute> TreeItemStyle(uiterm::Attribute fg, uiterm::Attribute bg,
                                                                bool active) const override;
  // A user by session, a channel by id: the highlight follows the item
  // when others join, leave or move above it.
  std::optional<uint64_t> TreeItemKey() const override;
  // The channel's line, or null for any other.
  virtual const ChannelItem* AsChannel() const { return nullptr; }

  std::string name;
  // A user's marks as the mirror had them (talking aside).
  UserMarks marks;
  // The sessions talking now (the loop changes it; drawing reads it), or
  // null. Whoever makes the item keeps the set alive as long as the item:
  // BuildChannelTree holds it in the block its users' lines live in.
  const std::unordered_set<uint32_t>* talking = nullptr;
};

class ChannelItem final : public TreeItem {
 public:
  quorle::ChannelPtr Channel;
  // The lines below it, made in the same pass over the mirror as the item
  // itself: the users, then the sub-channels, each sorted.
  std::vector<uiterm::TreeItemPtr> children;

  const ChannelItem* AsChannel() const override { return this; }
};

// The whole tree from the root channel (null without one), in one walk that
// visits every channel at most once, so a server whose parents form a loop
// still gives a finite tree. Read the mirror where the read task cannot
// change it (inside Client::Do, or on the read task).
// Users' lines show a talking mark while talking holds their session.
// The users' lines of a channel share one allocation (their pointers alias
// it), as a hundred thousand users would otherwise make as many.
uiterm::TreeItemPtr BuildChannelTree(const quorle::ChannelPtr& root,
                                     std::shared_ptr<const std::unordered_set<uint32_t>> talking = nullptr);
// A user's marks from the mirror (talking aside). Read the mirror as above.
UserMarks MarksOf(const quorle::User& u);

// One volume key press on a user at (boost, gain), in single precision:
// above gain 1 the volume goes on in boost steps.
struct Volume {
  uint16_t boost;
  float gain;
  bool operator==(const Volume&) const = default;
};
Volume StepVolume(Volume v, float change);

}  // namespace tolvan
