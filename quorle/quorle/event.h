/*
 * Defines the records handed to listeners and the change sets that say what happened. A handler
 * fills a record while it updates the client's mirror under the write lock, then delivers it after
 * releasing the lock. User and channel changes are delivered only once the client is synced, so
 * the initial state arrives without them. The records point at the mirror's own objects, not at
 * snapshots.
 */
#pragma once
// Event records delivered to EventListeners, and their change-type sets.

#include <cstdint>
#include <optional>
#include <string>

#include "quorle/bits.h"
#include "quorle/fwd.h"
#include "quorle/permission.h"
#include "quorle/textmessage.h"
#include "quorle/version.h"

namespace quorle {

// The empty tag makes each set a type of its own, so user and channel changes cannot be mixed up.
struct UserChangeTag {};
using UserChangeType = BitSet<UserChangeTag>;
// Flags combine: a new user starts as Connected | Channel, 1 | 128 = 129, and a removal with an
// actor and a ban gives 2 | 4 | 8 = 14.
inline constexpr UserChangeType UserChangeConnected{1};
inline constexpr UserChangeType UserChangeDisconnected{2};
inline constexpr UserChangeType UserChangeKicked{4};
inline constexpr UserChangeType UserChangeBanned{8};
// For a user already in the mirror whose ID changes; a new user's ID sets neither this nor
// Unregistered.
inline constexpr UserChangeType UserChangeRegistered{16};
inline constexpr UserChangeType UserChangeUnregistered{32};
inline constexpr UserChangeType UserChangeName{64};
inline constexpr UserChangeType UserChangeChannel{128};
inline constexpr UserChangeType UserChangeComment{256};
// One flag for five states: mute, deaf, suppress, self-mute and self-deaf.
inline constexpr UserChangeType UserChangeAudio{512};
// Set whenever a texture or its hash arrives, without comparing it to the old one.
inline constexpr UserChangeType UserChangeTexture{1024};
inline constexpr UserChangeType UserChangePrioritySpeaker{2048};
inline constexpr UserChangeType UserChangeRecording{4096};
inline constexpr UserChangeType UserChangeStats{8192};

struct ChannelChangeTag {};
using ChannelChangeType = BitSet<ChannelChangeTag>;
inline constexpr ChannelChangeType ChannelChangeCreated{1};
inline constexpr ChannelChangeType ChannelChangeRemoved{2};
// Not set when the requested parent would close a loop.
inline constexpr ChannelChangeType ChannelChangeMoved{4};
inline constexpr ChannelChangeType ChannelChangeName{8};
inline constexpr ChannelChangeType ChannelChangeLinks{16};
inline constexpr ChannelChangeType ChannelChangeDescription{32};
inline constexpr ChannelChangeType ChannelChangePosition{64};
inline constexpr ChannelChangeType ChannelChangePermission{128};
inline constexpr ChannelChangeType ChannelChangeMaxUsers{256};

struct DisconnectTag {};
using DisconnectType = BitSet<DisconnectTag>;
// Consecutive codes, not separate bits: 3 is also 1 | 2, so only the whole value tells a ban from
// a kick.
inline constexpr DisconnectType DisconnectError{1};
inline constexpr DisconnectType DisconnectKicked{2};
inline constexpr DisconnectType DisconnectBanned{3};
inline constexpr DisconnectType DisconnectUser{4};

struct ContextActionChangeTag {};
using ContextActionChangeType = BitSet<ContextActionChangeTag>;
// Zero has no bit to test; an addition shows as the absence of ContextActionRemove.
inline constexpr ContextActionChangeType ContextActionAdd{0};
inline constexpr ContextActionChangeType ContextActionRemove{1};

// Delivered after the state becomes synced but before the dialer is released.
struct ConnectEvent {
  ClientPtr Client;
  std::optional<std::string> WelcomeMessage;
  std::optional<int64_t> MaximumBitrate;
};

struct DisconnectEvent {
  ClientPtr Client;
  DisconnectType Type;
  // For DisconnectError, the error's text (the frame over the limit, the
  // read deadline, the server's hang-up...); empty otherwise.
  std::string String;
};

class TextMessageEvent : public TextMessage {
 public:
  ClientPtr Client;
};

struct UserChangeEvent {
  ClientPtr Client;
  UserChangeType Type;
  // On a removal the user has already left the mirror; this pointer keeps the record alive.
  UserPtr User;
  // Null when the message names no actor.
  UserPtr Actor;
  std::string String;
};

struct ChannelChangeEvent {
  ClientPtr Client;
  ChannelChangeType Type;
  ChannelPtr Channel;
};

struct PermissionDeniedEvent {
  ClientPtr Client;
  PermissionDeniedType Type;
  ChannelPtr Channel;
  UserPtr User;
  // The type is qualified because the member takes the same name within the struct.
  quorle::Permission Permission;
  std::string String;
};

struct UserListEvent {
  ClientPtr Client;
  std::shared_ptr<RegisteredUsers> UserList;
};

struct ACLEvent {
  ClientPtr Client;
  std::shared_ptr<quorle::ACL> ACL;
};

struct BanListEvent {
  ClientPtr Client;
  std::shared_ptr<quorle::BanList> BanList;
};

struct ContextActionChangeEvent {
  ClientPtr Client;
  ContextActionChangeType Type;
  std::shared_ptr<quorle::ContextAction> ContextAction;
};

// The optionals let a listener tell an absent setting from one that is zero or false.
struct ServerConfigEvent {
  ClientPtr Client;
  std::optional<int64_t> MaximumBitrate;
  std::optional<std::string> WelcomeMessage;
  std::optional<bool> AllowHTML;
  std::optional<int64_t> MaximumMessageLength;
  std::optional<int64_t> MaximumImageMessageLength;
  std::optional<int64_t> MaximumUsers;
  std::optional<int32_t> CodecAlpha;
  std::optional<int32_t> CodecBeta;
  std::optional<bool> CodecPreferAlpha;
  std::optional<bool> CodecOpus;
  std::optional<quorle::Version> SuggestVersion;
  std::optional<bool> SuggestPositional;
  std::optional<bool> SuggestPushToTalk;
};

}  // namespace quorle
