#include "quorle/channel.h"

namespace quorle {

ChannelPtr Channels::Find(const std::vector<std::string>& names) const {
  auto root = find(0);
  if (root == end()) return nullptr;
  return root->second->Find(names);
}

ChannelPtr Channel::Find(std::span<const std::string> names) {
  // A loop, not a recursion: the path may be as long as the server likes.
  ChannelPtr at = shared_from_this();
  for (const auto& name : names) {
    ChannelPtr next;
    for (const auto& [id, child] : at->Children) {
      // The first child of that name decides; no going back on a miss deeper down.
      if (child->Name == name) {
        next = child;
        break;
      }
    }
    if (!next) return nullptr;
    at = std::move(next);
  }
  return at;
}

}  // namespace quorle
