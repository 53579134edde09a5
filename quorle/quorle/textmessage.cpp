#include "quorle/textmessage.h"

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {

Status TextMessage::writeMessage(Client& client) const {
  MumbleProto::TextMessage m;
  // Always present, also when empty; the sender is the server's to fill in.
  m.set_message(Message);
  // Empty references in the lists name nobody and are skipped.
  for (const auto& u : Users) {
    if (u) m.add_session(u->Session);
  }
  for (const auto& ch : Channels) {
    if (ch) m.add_channel_id(ch->ID);
  }
  for (const auto& ch : Trees) {
    if (ch) m.add_tree_id(ch->ID);
  }
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
