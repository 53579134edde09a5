#include "quorle/userlist.h"

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {

Status RegisteredUsers::writeMessage(Client& client) const {
  MumbleProto::UserList m;
  for (const auto& u : *this) {
    if (!u || (!u->IsDeregistered() && !u->IsChanged())) continue;
    auto* e = m.add_users();
    e->set_user_id(u->UserID);
    // An entry without a name asks the server to remove the registration.
    if (!u->IsDeregistered()) e->set_name(u->Name);
  }
  // An empty list would ask for the registered users instead.
  if (m.users_size() == 0) return {};
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
