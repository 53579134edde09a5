/*
 * Pairs a text with its three recipient lists, which writeMessage sends through a client's
 * connection, leaving Sender out.
 */
#pragma once
#include <string>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/message.h"

namespace quorle {

class TextMessage : public Message {
 public:
  UserPtr Sender;
  std::vector<UserPtr> Users;
  std::vector<ChannelPtr> Channels;
  std::vector<ChannelPtr> Trees;
  std::string Message;

  Status writeMessage(Client& client) const override;
};

}  // namespace quorle
