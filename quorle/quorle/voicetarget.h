#pragma once
// A list of users and channels that voice can be directed to, registered
// with the server under ID. Voice packets carry only the ID.

#include <cstdint>
#include <string>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/message.h"

namespace quorle {

struct voiceTargetChannel {
  ChannelPtr channel;
  bool links = false;
  bool recursive = false;
  std::string group;
};

// Not locked: do not change a target while it is being sent.
class VoiceTarget : public Message {
 public:
  // Only IDs below 32 fit a voice packet header.
  uint32_t ID = 0;
  std::vector<UserPtr> users;
  std::vector<voiceTargetChannel> channels;

  // Empties both lists; ID stays.
  void Clear() {
    users.clear();
    channels.clear();
  }
  void AddUser(UserPtr user) { users.push_back(std::move(user)); }
  // group restricts to that group's members; empty for none.
  void AddChannel(ChannelPtr channel, bool recursive, bool links, std::string group) {
    channels.push_back(voiceTargetChannel{std::move(channel), links, recursive, std::move(group)});
  }

  // Registers the lists with the server under ID.
  Status writeMessage(Client& client) const override;
};

}  // namespace quorle
