#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorle/audio.h"
#include "quorle/fwd.h"
#include "quorle/record.h"

namespace quorle {

// A user on the server. Every field below the playback settings is guarded
// by the client's state lock: read it inside Client::Do or from a listener.
class User : public std::enable_shared_from_this<User> {
 public:
  explicit User(uint32_t session) : Session(session) {}

  uint32_t Session;
  uint32_t UserID = 0;
  std::string Name;
  ChannelPtr Channel;
  bool Muted = false;
  bool Deafened = false;
  bool Suppressed = false;
  bool SelfMuted = false;
  bool SelfDeafened = false;
  bool PrioritySpeaker = false;
  bool Recording = false;
  // Most users never set these: each costs a pointer until it is.
  SparseString Comment;
  SparseString CommentHash;
  // The certificate's hash, which nearly every user has.
  std::string Hash;
  SparseString Texture;
  SparseString TextureHash;
  std::shared_ptr<UserStats> Stats;

  // Playback settings, shared with the audio tasks and the application
  // without the state lock. AudioSource is an OpenAL source name; 0 is none.
  std::atomic<uint32_t> AudioSource{0};
  std::atomic<uint16_t> Boost{0};
  std::atomic<float> Volume{0.0f};

  bool IsRegistered() const { return UserID != 0; }
  // The session this user belongs to; empty once the user was removed.
  ClientPtr GetClient() const { return client.load().lock(); }

  // Request operations of User. Each writes one
  // message to the server and returns at once; a write failure is dropped (the
  // read task notices the broken connection), and a removed user sends nothing.
  void SetTexture(std::string_view texture);
  void SetPrioritySpeaker(bool flag);
  void SetRecording(bool flag);
  // Asks the server to register this user.
  void Register();
  void SetComment(std::string_view comment);
  void Move(const quorle::Channel& channel);
  void Kick(std::string_view reason);
  void Ban(std::string_view reason);
  void SetMuted(bool flag);
  void SetSuppressed(bool flag);
  void SetDeafened(bool flag);
  void SetSelfMuted(bool flag);
  void SetSelfDeafened(bool flag);
  // Full statistics; the answer arrives as a UserChangeStats event.
  void RequestStats();
  void RequestTexture();
  void RequestComment();
  void SetPlugin(std::string_view context, std::string_view identity);
  // A private text message to this user.
  void Send(std::string_view message);

 private:
  friend struct internal::Access;
  // Emptied on removal, so a removed user sends nothing.
  ClientLink client;
};

class Users : public std::unordered_map<uint32_t, UserPtr> {
 public:
  // The first user (in map order) whose name is exactly name.
  UserPtr Find(const std::string& name) const;
};

}  // namespace quorle
