#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/permission.h"
#include "quorle/record.h"
#include "quorle/user.h"

namespace quorle {

class Channel;

class Channels : public std::unordered_map<uint32_t, ChannelPtr> {
 public:
  // Root for no names; otherwise the root's Find. Empty if there is no root.
  ChannelPtr Find(const std::vector<std::string>& names) const;
};

// A channel on the server; fields are guarded by the client's state lock.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(uint32_t id) : ID(id) {}

  uint32_t ID;
  std::string Name;
  // Not owning, so that a parent and its children do not keep each other.
  std::weak_ptr<quorle::Channel> ParentRef;
  ChannelPtr Parent() const { return ParentRef.lock(); }
  quorle::Channels Children;
  quorle::Channels Links;
  quorle::Users Users;
  // Most channels have neither; each costs a pointer until set.
  SparseString Description;
  SparseString DescriptionHash;
  uint32_t MaxUsers = 0;
  int32_t Position = 0;
  bool Temporary = false;

  bool IsRoot() const { return ID == 0; }
  // This channel for no names; otherwise the child named names[0], searched
  // on with the rest.
  ChannelPtr Find(std::span<const std::string> names);
  ChannelPtr Find(const std::vector<std::string>& names) { return Find(std::span<const std::string>(names)); }
  ClientPtr GetClient() const { return client.load().lock(); }

  // Request operations of Channel. Each writes one
  // message to the server and returns at once; a write failure is dropped, and
  // a removed channel sends nothing.

  // Asks for a new sub-channel of this channel.
  void Add(std::string_view name, bool temporary);
  void Remove();
  void SetName(std::string_view name);
  void SetDescription(std::string_view description);
  void SetPosition(int32_t position);
  void SetMaxUsers(uint32_t limit);
  void RequestDescription();
  // The answer arrives as an ACLEvent once the member names have come too.
  void RequestACL();
  void Link(const std::vector<ChannelPtr>& channels = {});
  // With no channels given, unlinks every channel now in Links (read without
  // the state lock: call it inside Client::Do or from a listener).
  void Unlink(const std::vector<ChannelPtr>& channels = {});
  // To the users of this channel, or with recursive to its whole sub-tree.
  void Send(std::string_view message, bool recursive);

  // The cached permissions of this channel, or nullopt when none are cached.
  // Reads the client's cache: call it inside Client::Do or from a listener.
  std::optional<quorle::Permission> Permission() const;
  // The answer arrives as a ChannelChangePermission event.
  void RequestPermission();

 private:
  friend struct internal::Access;
  // Emptied on removal, so a removed channel sends nothing.
  ClientLink client;
};

}  // namespace quorle
