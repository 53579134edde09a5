#pragma once
// A line of the channel tree (one user or one channel of the mirror), the
// tree made from the mirror, and the volume step. Pure: no screen, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorle/channel.h"
#include "quorle/user.h"
#include "uiterm/tree.h"

namespace tolvan {

class TreeItem : public uiterm::TreeItem {
 public:
  quorle::UserPtr User;
  quorle::ChannelPtr Channel;

  // The user's name, or "#" and the channel's name, as read when the item
  // was built (inside Client::Do), so drawing never touches the mirror.
  std::string String() const override;
  std::pair<uiterm::Attribute, uiterm::Attribute> TreeItemStyle(uiterm::Attribute fg, uiterm::Attribute bg,
                                                                bool active) const override;
  // A user by session, a channel by id: the highlight follows the item
  // when others join, leave or move above it.
  std::optional<uint64_t> TreeItemKey() const override;

  std::string name;
  // A channel's lines below it, made in the same pass over the mirror as
  // the item itself: the users, then the sub-channels, each sorted.
  std::vector<uiterm::TreeItemPtr> children;
};

// The whole tree from the root channel (null without one), in one walk that
// visits every channel at most once, so a server whose parents form a loop
// still gives a finite tree. Read the mirror where the read task cannot
// change it (inside Client::Do, or on the read task).
uiterm::TreeItemPtr BuildChannelTree(const quorle::ChannelPtr& root);

// One volume key press on a user at (boost, gain), in single precision:
// above gain 1 the volume goes on in boost steps.
struct Volume {
  uint16_t boost;
  float gain;
  bool operator==(const Volume&) const = default;
};
Volume StepVolume(Volume v, float change);

}  // namespace tolvan
