#pragma once
// Forward declarations of the library's shared records.
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace quorle {
class Client;
class Conn;
// The configuration file's record is config::Config; this is the library's.
class Config;  // NOLINT(bugprone-forward-declaration-namespace)
class User;
class Channel;
class ACL;
class BanList;
class RegisteredUsers;
class ContextAction;
// The schema has a message of the same name in MumbleProto; this is ours.
class UserStats;  // NOLINT(bugprone-forward-declaration-namespace)
class VoiceTarget;
class AudioCodec;
class AudioEncoder;
class AudioDecoder;
class AudioListener;
class AudioListeners;
struct AudioPacket;

namespace internal {
struct ClientState;
struct Access;
}  // namespace internal

using UserPtr = std::shared_ptr<User>;
using ChannelPtr = std::shared_ptr<Channel>;
using ClientPtr = std::shared_ptr<Client>;
}  // namespace quorle
