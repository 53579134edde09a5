#pragma once
// Where a received event goes: pure decisions the listener makes on the read
// task from names it read in the mirror.

#include <optional>
#include <span>
#include <string_view>

#include "quorle/event.h"
#include "tolvan/text/lines.h"

namespace tolvan {

// A text message: a line of the channel chat when one of its channels is
// the own one (by name), otherwise a private line, which needs the own user
// to name the receiver. Each way has its notification event.
enum class MessageRoute { Channel, Private, Dropped };
struct MessageRouting {
  MessageRoute route;
  std::string_view event;  // "msg" or "pm"; notified whether shown or not
  bool operator==(const MessageRouting&) const = default;
};
MessageRouting RouteMessage(std::span<const std::string_view> channels, std::optional<std::string_view> own,
                            bool haveSelf);

// A user change: what it was, and whether it is shown (as a line and a
// notification): only in the own channel, by name.
UserChangeKind ClassifyUserChange(quorle::UserChangeType type);
bool ShowUserChange(std::optional<std::string_view> userChannel, std::optional<std::string_view> own);

}  // namespace tolvan
