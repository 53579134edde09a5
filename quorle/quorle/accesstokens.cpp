#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/config.h"

namespace quorle {

// Only the tokens: the server takes a later Authenticate as a token update.
Status AccessTokens::writeMessage(Client& client) const {
  MumbleProto::Authenticate m;
  for (const auto& t : *this) m.add_tokens(t);
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
