#pragma once
// A list of users and channels that voice can be directed to, registered
// with the server under ID. Voice packets carry only the ID.

#include <cstdint>
#include <string>
#include <vector>

#include "quorle/fwd.h"

namespace quorle {

struct voiceTargetChannel {
  ChannelPtr channel;
  bool links = false;
  bool recursive = false;
  std::string group;
};

class VoiceTarget {
 public:
  // Only IDs below 32 fit a voice packet header.
  uint32_t ID = 0;
  std::vector<UserPtr> users;
  std::vector<voiceTargetChannel> channels;
};

}  // namespace quorle
