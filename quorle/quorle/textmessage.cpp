#include "quorle/textmessage.h"

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {

Status TextMessage::writeMessage(Client& client) const {
  MumbleProto::TextMessage m;
  // Always present, also when empty; the sender is the server's to fill in.
  m.set_message(Message);
  for (const auto& u : Users) m.add_session(u->Session);
  for (const auto& ch : Channels) m.add_channel_id(ch->ID);
  for (const auto& ch : Trees) m.add_tree_id(ch->ID);
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
