#pragma once
// A line of the channel tree: one user or one channel of the mirror.

#include <string>
#include <utility>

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

  std::string name;
};

}  // namespace tolvan
