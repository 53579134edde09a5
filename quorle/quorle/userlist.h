#pragma once
// The server's registered user accounts, fetched with
// Client::RequestUserList. Renames and deregistrations are marked on the
// entries and sent with Client::Send.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorle/acl.h"
#include "quorle/fwd.h"
#include "quorle/message.h"
#include "quorle/rfc3339.h"

namespace quorle {

class RegisteredUser {
 public:
  uint32_t UserID = 0;
  std::string Name;
  Time LastSeen = ZeroTime;
  ChannelPtr LastChannel;

  // Stores the name and marks the entry for the next send.
  void SetName(std::string name) {
    Name = std::move(name);
    changed = true;
  }
  // Marks the account for removal on the next send.
  void Deregister() { deregister = true; }
  // Takes back Deregister.
  void Register() { deregister = false; }
  // This account as an access-list member.
  std::shared_ptr<quorle::ACLUser> ACLUser() const {
    return std::make_shared<quorle::ACLUser>(quorle::ACLUser{UserID, Name});
  }

  bool IsChanged() const { return changed; }
  bool IsDeregistered() const { return deregister; }

 private:
  bool changed = false;
  bool deregister = false;
};

class RegisteredUsers : public std::vector<std::shared_ptr<RegisteredUser>>, public Message {
 public:
  // Sends the changed and deregistered entries; nothing (and success) when
  // there are none.
  Status writeMessage(Client& client) const override;
};

}  // namespace quorle
