#include "quorle/contextaction.h"

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {
namespace {

void trigger(const ContextAction& a, std::optional<uint32_t> session, std::optional<uint32_t> channel) {
  ClientPtr c = a.client.lock();
  if (!c) return;
  MumbleProto::ContextAction m;
  m.set_action(a.Name);
  if (session) m.set_session(*session);
  if (channel) m.set_channel_id(*channel);
  // A failed write shows up as a read failure on the read task.
  (void)c->Conn->WriteProto(m);
}

}  // namespace

void ContextAction::Trigger() const { trigger(*this, std::nullopt, std::nullopt); }
void ContextAction::TriggerUser(const User& user) const { trigger(*this, user.Session, std::nullopt); }
void ContextAction::TriggerChannel(const Channel& channel) const { trigger(*this, std::nullopt, channel.ID); }

}  // namespace quorle
