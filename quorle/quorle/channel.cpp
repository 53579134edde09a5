#include "quorle/channel.h"

namespace quorle {

ChannelPtr Channels::Find(const std::vector<std::string>& names) const {
  auto root = find(0);
  if (root == end()) return nullptr;
  return root->second->Find(names);
}

ChannelPtr Channel::Find(std::span<const std::string> names) {
  if (names.empty()) return shared_from_this();
  for (const auto& [id, child] : Children) {
    // The first child of that name decides; no going back on a miss deeper down.
    if (child->Name == names.front()) return child->Find(names.subspan(1));
  }
  return nullptr;
}

}  // namespace quorle
