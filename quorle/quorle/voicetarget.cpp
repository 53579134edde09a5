#include "quorle/voicetarget.h"

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {

Status VoiceTarget::writeMessage(Client& client) const {
  MumbleProto::VoiceTarget m;
  m.set_id(ID);
  // One target per user, each naming that user alone, then the channels.
  // Empty references name nobody and are skipped.
  for (const auto& u : users) {
    if (u) m.add_targets()->add_session(u->Session);
  }
  for (const auto& ch : channels) {
    if (!ch.channel) continue;
    auto* t = m.add_targets();
    t->set_channel_id(ch.channel->ID);
    t->set_links(ch.links);
    t->set_children(ch.recursive);
    if (!ch.group.empty()) t->set_group(ch.group);
  }
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
