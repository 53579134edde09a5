// The request operations of User, Channel and Client: one message each,
// written with the fields given and nothing else. proto2 keeps presence, so
// a false, zero or empty value set here is sent as present.

#include <string>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/textmessage.h"

namespace quorle {
namespace {

// A removed record has no client and sends nothing; a failed write shows up
// as a read failure on the read task.
void send(const ClientPtr& c, const google::protobuf::MessageLite& m) {
  if (c) (void)c->Conn->WriteProto(m);
}

MumbleProto::UserState userState(const User& u) {
  MumbleProto::UserState m;
  m.set_session(u.Session);
  return m;
}

MumbleProto::ChannelState channelState(const Channel& ch) {
  MumbleProto::ChannelState m;
  m.set_channel_id(ch.ID);
  return m;
}

// The server drops the voice of a muted user, the end of a transmission
// included: the last frame of one that was just ended goes out first, or the
// others would hear its speaker talk on until their own time-out.
void awaitEndedTransmission(const ClientPtr& c) {
  if (c) internal::Access::awaitEndedTransmission(*c);
}

}  // namespace

// ---- User ----

void User::SetTexture(std::string_view texture) {
  auto m = userState(*this);
  m.set_texture(std::string(texture));
  send(GetClient(), m);
}

void User::SetPrioritySpeaker(bool flag) {
  auto m = userState(*this);
  m.set_priority_speaker(flag);
  send(GetClient(), m);
}

void User::SetRecording(bool flag) {
  auto m = userState(*this);
  m.set_recording(flag);
  send(GetClient(), m);
}

void User::Register() {
  auto m = userState(*this);
  m.set_user_id(0);
  send(GetClient(), m);
}

void User::SetComment(std::string_view comment) {
  auto m = userState(*this);
  m.set_comment(std::string(comment));
  send(GetClient(), m);
}

void User::Move(const quorle::Channel& channel) {
  auto m = userState(*this);
  m.set_channel_id(channel.ID);
  send(GetClient(), m);
}

void User::Kick(std::string_view reason) {
  MumbleProto::UserRemove m;
  m.set_session(Session);
  m.set_reason(std::string(reason));
  send(GetClient(), m);
}

void User::Ban(std::string_view reason) {
  MumbleProto::UserRemove m;
  m.set_session(Session);
  m.set_reason(std::string(reason));
  m.set_ban(true);
  send(GetClient(), m);
}

void User::SetMuted(bool flag) {
  auto m = userState(*this);
  m.set_mute(flag);
  send(GetClient(), m);
}

void User::SetSuppressed(bool flag) {
  auto m = userState(*this);
  m.set_suppress(flag);
  send(GetClient(), m);
}

void User::SetDeafened(bool flag) {
  auto m = userState(*this);
  m.set_deaf(flag);
  send(GetClient(), m);
}

void User::SetSelfMuted(bool flag) {
  const ClientPtr c = GetClient();
  if (flag) awaitEndedTransmission(c);
  auto m = userState(*this);
  m.set_self_mute(flag);
  send(c, m);
}

void User::SetSelfDeafened(bool flag) {
  const ClientPtr c = GetClient();
  if (flag) awaitEndedTransmission(c);
  auto m = userState(*this);
  m.set_self_deaf(flag);
  send(c, m);
}

void User::RequestStats() {
  MumbleProto::UserStats m;
  m.set_session(Session);
  send(GetClient(), m);
}

void User::RequestTexture() {
  MumbleProto::RequestBlob m;
  m.add_session_texture(Session);
  send(GetClient(), m);
}

void User::RequestComment() {
  MumbleProto::RequestBlob m;
  m.add_session_comment(Session);
  send(GetClient(), m);
}

void User::SetPlugin(std::string_view context, std::string_view identity) {
  auto m = userState(*this);
  m.set_plugin_context(std::string(context));
  m.set_plugin_identity(std::string(identity));
  send(GetClient(), m);
}

void User::Send(std::string_view message) {
  ClientPtr c = GetClient();
  if (!c) return;
  TextMessage t;
  t.Users.push_back(shared_from_this());
  t.Message = std::string(message);
  // A failed write shows up as a read failure on the read task.
  (void)t.writeMessage(*c);
}

// ---- Channel ----

void Channel::Add(std::string_view name, bool temporary) {
  MumbleProto::ChannelState m;
  m.set_parent(ID);
  m.set_name(std::string(name));
  m.set_temporary(temporary);
  send(GetClient(), m);
}

void Channel::Remove() {
  MumbleProto::ChannelRemove m;
  m.set_channel_id(ID);
  send(GetClient(), m);
}

void Channel::SetName(std::string_view name) {
  auto m = channelState(*this);
  m.set_name(std::string(name));
  send(GetClient(), m);
}

void Channel::SetDescription(std::string_view description) {
  auto m = channelState(*this);
  m.set_description(std::string(description));
  send(GetClient(), m);
}

void Channel::SetPosition(int32_t position) {
  auto m = channelState(*this);
  m.set_position(position);
  send(GetClient(), m);
}

void Channel::SetMaxUsers(uint32_t limit) {
  auto m = channelState(*this);
  m.set_max_users(limit);
  send(GetClient(), m);
}

void Channel::RequestDescription() {
  MumbleProto::RequestBlob m;
  m.add_channel_description(ID);
  send(GetClient(), m);
}

void Channel::RequestACL() {
  MumbleProto::ACL m;
  m.set_channel_id(ID);
  m.set_query(true);
  send(GetClient(), m);
}

void Channel::Link(const std::vector<ChannelPtr>& channels) {
  auto m = channelState(*this);
  for (const auto& ch : channels) {
    if (ch) m.add_links_add(ch->ID);
  }
  send(GetClient(), m);
}

void Channel::Unlink(const std::vector<ChannelPtr>& channels) {
  auto m = channelState(*this);
  if (channels.empty()) {
    for (const auto& [id, ch] : Links) m.add_links_remove(id);
  } else {
    for (const auto& ch : channels) {
      if (ch) m.add_links_remove(ch->ID);
    }
  }
  send(GetClient(), m);
}

void Channel::Send(std::string_view message, bool recursive) {
  ClientPtr c = GetClient();
  if (!c) return;
  TextMessage t;
  (recursive ? t.Trees : t.Channels).push_back(shared_from_this());
  t.Message = std::string(message);
  // A failed write shows up as a read failure on the read task.
  (void)t.writeMessage(*c);
}

std::optional<quorle::Permission> Channel::Permission() const {
  ClientPtr c = GetClient();
  if (!c) return std::nullopt;
  auto it = internal::state(*c).permissions.find(ID);
  if (it == internal::state(*c).permissions.end()) return std::nullopt;
  return it->second;
}

void Channel::RequestPermission() {
  MumbleProto::PermissionQuery m;
  m.set_channel_id(ID);
  send(GetClient(), m);
}

// ---- Client ----

void Client::RequestUserList() {
  MumbleProto::UserList m;
  // A failed write shows up as a read failure on the read task.
  (void)Conn->WriteProto(m);
}

void Client::RequestBanList() {
  MumbleProto::BanList m;
  m.set_query(true);
  // A failed write shows up as a read failure on the read task.
  (void)Conn->WriteProto(m);
}

}  // namespace quorle
