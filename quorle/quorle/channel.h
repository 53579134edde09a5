#pragma once
#include <cstdint>
#include <memory>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/permission.h"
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
  std::string Description;
  std::string DescriptionHash;
  uint32_t MaxUsers = 0;
  int32_t Position = 0;
  bool Temporary = false;

  bool IsRoot() const { return ID == 0; }
  // This channel for no names; otherwise the child named names[0], searched
  // on with the rest.
  ChannelPtr Find(std::span<const std::string> names);
  ChannelPtr Find(const std::vector<std::string>& names) { return Find(std::span<const std::string>(names)); }
  ClientPtr GetClient() const { return client.load().lock(); }

#include "quorle/channel_requests.inc"

  std::atomic<std::weak_ptr<Client>> client;
};

}  // namespace quorle
