#pragma once
#include "quorle/error.h"
#include "quorle/fwd.h"

namespace quorle {

// A record that can be sent with Client::Send.
class Message {
 public:
  virtual ~Message() = default;
  virtual Status writeMessage(Client& client) const = 0;
};

}  // namespace quorle
