/*
 * Turns library events into notifications and SessionUpdate values that hold finished text. Names
 * and the own user are read from the client's mirror, the routing functions decide where a message
 * or a user change goes, and deliver_ passes the result on with the client it concerns. The
 * session's deliver callback can hold the read task for up to about a second while the loop is
 * behind, so work that must not be delayed belongs before it.
 */
#include "tolvan/session/listener.h"

#include <optional>
#include <string_view>
#include <vector>

#include "config/user_config.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/io/notify.h"
#include "tolvan/session/routing.h"
#include "tolvan/text/html.h"
#include "tolvan/text/lines.h"

namespace tolvan {

namespace {

// The own user's channel, or null. Read task.
quorle::ChannelPtr ownChannel(const quorle::Client& c) { return c.Self ? c.Self->Channel : nullptr; }

// The view points into the channel's own Name and is good only while that channel lives and keeps
// its name.
std::optional<std::string_view> nameOf(const quorle::ChannelPtr& c) {
  if (!c) return std::nullopt;
  return c->Name;
}

// The input status for the own channel, as the read task sees it now.
std::string ownChannelStatus(const quorle::Client& c) {
  const auto own = ownChannel(c);
  return ChannelInputStatus(own ? own->Name : "");
}

}  // namespace

Listener::Listener(config::Config& userConfig, NotifyRunner* notifier, Deliver deliver)
    : userConfig_(userConfig), notifier_(notifier), deliver_(std::move(deliver)) {}

void Listener::notify(std::string event, std::string who, std::string what) {
  if (notifier_) notifier_->Notify(Notification{std::move(event), std::move(who), std::move(what)});
}

void Listener::OnConnect(const quorle::ConnectEvent& e) {
  const quorle::ClientPtr client = e.Client;
  // Stored volumes are in place before anyone's first voice packet.
  for (const auto& [session, user] : client->Users) userConfig_.UpdateUser(*user);
  ConnectUpdate update;
  update.inputStatus = ownChannelStatus(*client);
  // Conn may be null here; the line is then built from an empty address.
  update.lines.push_back(ConnectedLine(client->Conn ? client->Conn->RemoteAddr() : std::string()));
  const std::string welcome = e.WelcomeMessage ? esc(*e.WelcomeMessage) : std::string();
  if (!welcome.empty()) update.lines.push_back(WelcomeLine(welcome));
  // Set even when empty: the session keeps it until its stream is open, then uses it as the text
  // of the connect notification.
  update.welcome = welcome;
  deliver_(client, std::move(update));
}

void Listener::OnDisconnect(const quorle::DisconnectEvent& e) {
  const std::string reason =
      e.Type.value == quorle::DisconnectError.value ? std::string(kConnectionErrorReason) : std::string();
  notify("disconnect", "me", reason);
  // The end sets the redial pause: a lost session of 12 s is redialled at once, a kicked one waits
  // the longest pause. Types other than ban and kick count as lost.
  const SessionEnd end = e.Type.value == quorle::DisconnectBanned.value   ? SessionEnd::Banned
                         : e.Type.value == quorle::DisconnectKicked.value ? SessionEnd::Kicked
                                                                          : SessionEnd::Lost;
  deliver_(e.Client, DisconnectUpdate{DisconnectedLine(reason), end});
}

void Listener::OnTextMessage(const quorle::TextMessageEvent& e) {
  const quorle::ClientPtr client = e.Client;
  std::vector<std::string_view> channels;
  for (const auto& c : e.Channels)
    if (c) channels.push_back(c->Name);
  const MessageRouting routing = RouteMessage(channels, nameOf(ownChannel(*client)), client->Self != nullptr);
  const std::string who = e.Sender ? e.Sender->Name : std::string(kServerName);
  // Comes before the switch, so a dropped message still notifies.
  notify(std::string(routing.event), who, e.Message);
  switch (routing.route) {
    case MessageRoute::Channel:
      // A message without a sender is the server's own text, shown as it is.
      deliver_(client, LineUpdate{e.Sender ? MessageLine(e.Sender->Name, e.Message) : e.Message});
      break;
    case MessageRoute::Private:
      // Self is not null here: RouteMessage answers Private only when told that there is an own
      // user.
      deliver_(client, LineUpdate{PrivateMessageLine(who, client->Self->Name, e.Message)});
      break;
    case MessageRoute::Dropped:
      break;
  }
}

void Listener::OnUserChange(const quorle::UserChangeEvent& e) {
  const quorle::ClientPtr client = e.Client;
  UserUpdate update;
  update.user = e.User;
  const quorle::UserPtr& user = update.user;
  if (user) userConfig_.UpdateUser(*user);
  const UserChangeKind kind = ClassifyUserChange(e.Type);
  update.leaving = kind == UserChangeKind::Leave;
  if (user && ShowUserChange(nameOf(user->Channel), nameOf(ownChannel(*client)))) {
    notify(std::string(UserChangeEvent(kind)), user->Name, user->Channel->Name);
    // The line is provisional: the registration answer and then the own removal may replace it
    // below, and the last one set is delivered. ShowUserChange was true, so user->Channel is not
    // null.
    update.line = UserChangeLine(user->Name, kind, user->Channel->Name);
  }
  // The server's answer to the own registration request.
  if (user && user == client->Self && e.Type.Has(quorle::UserChangeRegistered))
    update.line = RegisteredLine(user->Name);
  if (user) update.userStatus = UserInputStatus(user->Name);
  update.selfMoved = user && e.Type.Has(quorle::UserChangeChannel) && user == client->Self;
  update.channelStatus = ownChannelStatus(*client);
  // The own user removed: who did it and why, before the disconnection.
  if (user && user == client->Self && update.leaving &&
      (e.Type.Has(quorle::UserChangeKicked) || e.Type.Has(quorle::UserChangeBanned))) {
    update.line = RemovedLine(e.Type.Has(quorle::UserChangeBanned), e.Actor ? e.Actor->Name : std::string(),
                              esc(e.String));
  }
  // Goes out even without a line, because the status texts and the flags travel in it too.
  deliver_(client, std::move(update));
}

void Listener::OnChannelChange(const quorle::ChannelChangeEvent& e) {
  deliver_(e.Client, ChannelUpdate{ownChannelStatus(*e.Client)});
}

void Listener::OnPermissionDenied(const quorle::PermissionDeniedEvent& e) {
  deliver_(e.Client, LineUpdate{PermissionDeniedLine(e.Type, e.String)});
}

void Listener::OnServerConfig(const quorle::ServerConfigEvent& e) {
  // The session ignores an unset length and keeps the limit it had.
  deliver_(e.Client, ServerConfigUpdate{e.MaximumMessageLength});
}

}  // namespace tolvan
