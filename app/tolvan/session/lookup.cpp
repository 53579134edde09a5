/*
 * Resolves a channel path or a user name to an id by scanning a flat list, and returns an error
 * text for the command when nothing or more than one entry matches.
 */
#include "tolvan/session/lookup.h"

#include <algorithm>

#include "quorle/error.h"

namespace tolvan {
namespace {

// Shortens before cleaning: 61 bytes become the first 60, passed through SafeText, and then three
// dots.
std::string shown(std::string_view s) {
  constexpr size_t kMax = 60;
  if (s.size() > kMax) return quorle::SafeText(s.substr(0, kMax)) + "...";
  return quorle::SafeText(s);
}

// The entries of `parent` called `name`: none, one (its id) or several.
std::vector<uint32_t> childrenNamed(std::span<const NamedEntry> channels, uint32_t parent,
                                    std::string_view name) {
  std::vector<uint32_t> out;
  for (const auto& c : channels) {
    if (c.parent == parent && c.name == name) out.push_back(c.id);
  }
  return out;
}

}  // namespace

std::expected<uint32_t, std::string> FindChannelByPath(std::span<const NamedEntry> channels,
                                                       const std::vector<std::string>& path) {
  const auto root =
      std::find_if(channels.begin(), channels.end(), [](const NamedEntry& c) { return !c.parent; });
  if (root == channels.end()) return std::unexpected(std::string("join: the server has no channels yet"));
  uint32_t at = root->id;
  std::string walked;
  size_t i = 0;
  // A leading root name is skipped unless the root has a child of that name: with root Home,
  // Home/Music starts at Music, but at the child Home if there is one.
  if (!path.empty() && path[0] == root->name && childrenNamed(channels, at, path[0]).empty()) i = 1;
  for (; i < path.size(); ++i) {
    const auto found = childrenNamed(channels, at, path[i]);
    // Extended before the checks, so the error ends with the name that failed: A/B/C without B
    // reports A/B.
    walked += (walked.empty() ? "" : "/") + path[i];
    if (found.empty()) return std::unexpected("join: no channel " + shown(walked));
    if (found.size() > 1) return std::unexpected("join: more than one channel is " + shown(walked));
    at = found[0];
  }
  return at;
}

std::expected<uint32_t, std::string> FindUserByName(std::span<const NamedEntry> users,
                                                    std::string_view name) {
  std::optional<uint32_t> found;
  for (const auto& u : users) {
    if (u.name != name) continue;
    // The scan runs on past the first match to catch a second.
    if (found) return std::unexpected("pm: more than one user is called " + shown(name));
    found = u.id;
  }
  if (!found) return std::unexpected("pm: no user called " + shown(name));
  return *found;
}

}  // namespace tolvan
