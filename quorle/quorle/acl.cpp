/*
 * Packs a channel's groups and its own rules into one protobuf message and writes it to the
 * client's connection.
 */
#include "quorle/acl.h"

#include "Mumble.pb.h"
#include "quorle/channel.h"
#include "quorle/client.h"

namespace quorle {

Status ACL::writeMessage(Client& client) const {
  if (!Channel) return Fail(errInvalidProtobuf);
  MumbleProto::ACL m;
  m.set_channel_id(Channel->ID);
  m.set_inherit_acls(Inherits);
  // False marks this as an update; true would ask the server for the list.
  m.set_query(false);
  for (const auto& g : Groups) {
    if (!g) continue;
    auto* out = m.add_groups();
    out->set_name(g->Name);
    out->set_inherit(g->InheritUsers);
    out->set_inheritable(g->Inheritable);
    // An absent map must not be dereferenced. Only the keys are sent, so the user pointers may be
    // null.
    if (g->UsersAdd) {
      for (const auto& [id, u] : *g->UsersAdd) out->add_add(id);
    }
    if (g->UsersRemove) {
      for (const auto& [id, u] : *g->UsersRemove) out->add_remove(id);
    }
  }
  for (const auto& r : Rules) {
    if (r.Inherited) continue;
    auto* out = m.add_acls();
    out->set_apply_here(r.AppliesCurrent);
    out->set_apply_subs(r.AppliesChildren);
    out->set_grant(static_cast<uint32_t>(r.Granted.value));
    out->set_deny(static_cast<uint32_t>(r.Denied.value));
    if (r.User) out->set_user_id(r.User->UserID);
    if (r.Group) out->set_group(r.Group->Name);
  }
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
