#pragma once
// A channel's access list: its groups and its rules. It arrives in two
// messages (the list naming members by account id, then the names) and is
// delivered once both are in. The application may edit it and send it back
// whole with Client::Send.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/message.h"
#include "quorle/permission.h"

namespace quorle {

struct ACLUser {
  uint32_t UserID = 0;
  std::string Name;
};

using ACLUsers = std::unordered_map<uint32_t, std::shared_ptr<ACLUser>>;

class ACLGroup {
 public:
  std::string Name;
  // Comes from a parent channel. A group made here is this channel's own.
  bool Inherited = false;
  // Members of the parent's group of the same name are members here too.
  bool InheritUsers = true;
  // Sub-channels may inherit this group.
  bool Inheritable = true;
  // Absent when the server sent no ids for the map.
  std::optional<ACLUsers> UsersAdd;
  std::optional<ACLUsers> UsersRemove;
  std::optional<ACLUsers> UsersInherited;
};

struct ACLRule {
  bool AppliesCurrent = true;
  bool AppliesChildren = true;
  // Comes from a parent channel: shown, but not sent back (the parent
  // holds it). A rule made here is this channel's own.
  bool Inherited = false;
  Permission Granted;
  Permission Denied;
  // Whom the rule is for: a user or a group, at most one of them.
  std::shared_ptr<ACLUser> User;
  std::shared_ptr<ACLGroup> Group;
};

class ACL : public Message {
 public:
  ChannelPtr Channel;
  std::vector<std::shared_ptr<ACLGroup>> Groups;
  std::vector<ACLRule> Rules;
  bool Inherits = true;

  // Sends the channel's own rules; the inherited ones are left out, since
  // the server would store every rule it is sent as the channel's own.
  // Fails with errInvalidProtobuf, sending nothing, when Channel is empty.
  Status writeMessage(Client& client) const override;
};

}  // namespace quorle
