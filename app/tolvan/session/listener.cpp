#include "tolvan/session/listener.h"

#include <algorithm>

#include "config/user_config.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/io/notify.h"
#include "tolvan/text/html.h"
#include "tolvan/text/lines.h"

namespace tolvan {

namespace {

// The own user's channel, or null. Read task.
quorle::ChannelPtr ownChannel(const quorle::Client& c) { return c.Self ? c.Self->Channel : nullptr; }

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
  const auto channel = ownChannel(*client);
  ConnectUpdate update;
  update.inputStatus = ChannelInputStatus(channel ? channel->Name : "");
  update.lines.push_back(ConnectedLine(client->Conn ? client->Conn->RemoteAddr() : std::string()));
  const std::string welcome = e.WelcomeMessage ? esc(*e.WelcomeMessage) : std::string();
  if (!welcome.empty()) update.lines.push_back(WelcomeLine(welcome));
  notify("connect", "me", welcome);
  deliver_(client, std::move(update));
}

void Listener::OnDisconnect(const quorle::DisconnectEvent& e) {
  const std::string reason =
      e.Type.value == quorle::DisconnectError.value ? std::string(kConnectionErrorReason) : std::string();
  notify("disconnect", "me", reason);
  const SessionEnd end = e.Type.value == quorle::DisconnectBanned.value   ? SessionEnd::Banned
                         : e.Type.value == quorle::DisconnectKicked.value ? SessionEnd::Kicked
                                                                          : SessionEnd::Lost;
  deliver_(e.Client, DisconnectUpdate{DisconnectedLine(reason), end});
}

void Listener::OnTextMessage(const quorle::TextMessageEvent& e) {
  const quorle::ClientPtr client = e.Client;
  const auto own = ownChannel(*client);
  const bool toChannel =
      own && std::any_of(e.Channels.begin(), e.Channels.end(),
                         [&](const quorle::ChannelPtr& c) { return c && c->Name == own->Name; });
  const std::string who = e.Sender ? e.Sender->Name : std::string(kServerName);
  if (toChannel) {
    notify("msg", who, e.Message);
    // A message without a sender is the server's own text, shown as it is.
    deliver_(client, LineUpdate{e.Sender ? MessageLine(e.Sender->Name, e.Message) : e.Message});
    return;
  }
  notify("pm", who, e.Message);
  if (!client->Self) return;
  deliver_(client, LineUpdate{PrivateMessageLine(who, client->Self->Name, e.Message)});
}

void Listener::OnUserChange(const quorle::UserChangeEvent& e) {
  const quorle::ClientPtr client = e.Client;
  UserUpdate update;
  update.user = e.User;
  if (update.user) userConfig_.UpdateUser(*update.user);
  update.leaving = e.Type.Has(quorle::UserChangeDisconnected);
  const UserChangeKind kind = update.leaving                            ? UserChangeKind::Leave
                              : e.Type.Has(quorle::UserChangeConnected) ? UserChangeKind::Join
                                                                        : UserChangeKind::Other;
  const auto own = ownChannel(*client);
  const quorle::UserPtr& user = update.user;
  if (user && user->Channel && own && user->Channel->Name == own->Name) {
    notify(std::string(UserChangeEvent(kind)), user->Name, user->Channel->Name);
    update.line = UserChangeLine(user->Name, kind, user->Channel->Name);
  }
  update.selfMoved = user && e.Type.Has(quorle::UserChangeChannel) && user == client->Self;
  // The own user removed: who did it and why, before the disconnection.
  if (user && user == client->Self && update.leaving &&
      (e.Type.Has(quorle::UserChangeKicked) || e.Type.Has(quorle::UserChangeBanned))) {
    update.line = RemovedLine(e.Type.Has(quorle::UserChangeBanned), e.Actor ? e.Actor->Name : std::string(),
                              esc(e.String));
  }
  deliver_(client, std::move(update));
}

void Listener::OnChannelChange(const quorle::ChannelChangeEvent& e) { deliver_(e.Client, ChannelUpdate{}); }

void Listener::OnPermissionDenied(const quorle::PermissionDeniedEvent& e) {
  deliver_(e.Client, LineUpdate{PermissionDeniedLine(e.Type, e.String)});
}

}  // namespace tolvan
