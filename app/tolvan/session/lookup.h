#pragma once
// Finding the user and the channel a command names, over a plain list read
// from the mirror (inside Client::Do), so the rules are tested without a
// server: "pm NAME" and "join PATH".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

struct NamedEntry {
  std::string name;
  uint32_t id = 0;                 // a channel's id, a user's session
  std::optional<uint32_t> parent;  // a channel's parent; none for the root
};

// The channel at the path of names from the root (empty: the root). The
// path may start with the root's own name, as the tree shows it. Where two
// channels of one parent share a name, the path is ambiguous.
std::expected<uint32_t, std::string> FindChannelByPath(std::span<const NamedEntry> channels,
                                                       const std::vector<std::string>& path);
// The user called name, exactly as the tree shows it.
std::expected<uint32_t, std::string> FindUserByName(std::span<const NamedEntry> users, std::string_view name);

}  // namespace tolvan
