/*
 * Sorts messages and user changes for the listener from channel names and change flags alone,
 * holding no state.
 */
#include "tolvan/session/routing.h"

#include <algorithm>

namespace tolvan {

MessageRouting RouteMessage(std::span<const std::string_view> channels, std::optional<std::string_view> own,
                            bool haveSelf) {
  if (own && std::find(channels.begin(), channels.end(), *own) != channels.end())
    return {MessageRoute::Channel, "msg"};
  return {haveSelf ? MessageRoute::Private : MessageRoute::Dropped, "pm"};
}

UserChangeKind ClassifyUserChange(quorle::UserChangeType type) {
  // Tested first, so a change carrying both flags is a leave.
  if (type.Has(quorle::UserChangeDisconnected)) return UserChangeKind::Leave;
  if (type.Has(quorle::UserChangeConnected)) return UserChangeKind::Join;
  return UserChangeKind::Other;
}

bool ShowUserChange(std::optional<std::string_view> userChannel, std::optional<std::string_view> own) {
  // Two missing channels do not count as the same one.
  return userChannel && own && *userChannel == *own;
}

}  // namespace tolvan
