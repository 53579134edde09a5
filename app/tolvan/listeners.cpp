// The library's events, on the read task: what must happen there, and the
// rest posted to the loop.
//
// On the read task the mirror may be read freely, so every text is made
// here and the loop gets finished texts and shared records. Work posted for
// a client that is no longer the current one (a replaced connection's last
// events) changes nothing on the screen.
#include <fmt/format.h>

#include <algorithm>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/esc.h"
#include "tolvan/session.h"
#include "tolvan/tolvan.h"

namespace tolvan {

namespace {

// The own user's channel, or null. Read task.
quorle::ChannelPtr ownChannel(const quorle::Client& c) { return c.Self ? c.Self->Channel : nullptr; }

std::string permissionText(quorle::PermissionDeniedType type, const std::string& text) {
  switch (type.value) {
    case quorle::PermissionDeniedOther.value:
      return text;
    case quorle::PermissionDeniedPermission.value:
      return "insufficient permissions";
    case quorle::PermissionDeniedSuperUser.value:
      return "cannot modify SuperUser";
    case quorle::PermissionDeniedInvalidChannelName.value:
      return "invalid channel name";
    case quorle::PermissionDeniedTextTooLong.value:
      return "text too long";
    case quorle::PermissionDeniedTemporaryChannel.value:
      return "temporary channel";
    case quorle::PermissionDeniedMissingCertificate.value:
      return "missing certificate";
    case quorle::PermissionDeniedInvalidUserName.value:
      return "invalid user name";
    case quorle::PermissionDeniedChannelFull.value:
      return "channel full";
    case quorle::PermissionDeniedNestingLimit.value:
      return "nesting limit";
    default:
      return {};
  }
}

}  // namespace

void Tolvan::OnConnect(const quorle::ConnectEvent& e) {
  const quorle::ClientPtr client = e.Client;
  // Stored volumes are in place before anyone's first voice packet.
  for (const auto& [session, user] : client->Users) UserConfig->UpdateUser(*user);
  const auto channel = ownChannel(*client);
  const std::string status = fmt::format("[{}]", channel ? channel->Name : "");
  const std::string address = client->Conn ? client->Conn->RemoteAddr() : std::string();
  const std::string welcome = e.WelcomeMessage ? esc(*e.WelcomeMessage) : std::string();
  Notify("connect", "me", welcome);
  Ui->Post([this, client, status, address, welcome](uiterm::Ui& ui) {
    session->adopt(client);
    ui.SetActive("input");
    UiTree.Rebuild();
    ui.Refresh();
    UpdateInputStatus(status);
    Log(fmt::format("Connected to {}", address));
    if (!welcome.empty()) Log(fmt::format("Welcome message: {}", welcome));
    ui.Refresh();
  });
}

void Tolvan::OnDisconnect(const quorle::DisconnectEvent& e) {
  const std::string reason = e.Type.value == quorle::DisconnectError.value ? "connection error" : "";
  Notify("disconnect", "me", reason);
  const std::string line = reason.empty() ? "Disconnected" : "Disconnected: " + reason;
  Ui->Post([this, client = e.Client, line](uiterm::Ui& ui) {
    if (client != Client) return;
    Log(line);
    const bool wasTransmitting = Tx;
    Tx = false;
    Connected = false;
    refreshStatusRow();
    // The connection's devices go with it (a capture in progress included);
    // the next connection opens its own.
    session->dropStream();
    if (wasTransmitting) UpdateGeneralStatus(" Idle ", false);
    UiTree.Rebuild();
    ui.Refresh();
    if (!quitting) session->startReconnect();
  });
}

void Tolvan::OnTextMessage(const quorle::TextMessageEvent& e) {
  const quorle::ClientPtr client = e.Client;
  const auto own = ownChannel(*client);
  const bool toChannel =
      own && std::any_of(e.Channels.begin(), e.Channels.end(),
                         [&](const quorle::ChannelPtr& c) { return c && c->Name == own->Name; });
  const quorle::UserPtr sender = e.Sender;
  const quorle::UserPtr self = client->Self;
  const std::string who = sender ? sender->Name : "Server";
  const std::string message = e.Message;
  if (toChannel) {
    Notify("msg", who, message);
    Ui->Post([this, client, sender, message](uiterm::Ui&) {
      if (client != Client) return;
      AddOutputMessage(sender.get(), message);
    });
    return;
  }
  Notify("pm", who, message);
  if (!self) return;
  Ui->Post([this, client, sender, self, message](uiterm::Ui&) {
    if (client != Client) return;
    AddOutputPrivateMessage(sender.get(), *self, message);
  });
}

void Tolvan::OnUserChange(const quorle::UserChangeEvent& e) {
  const quorle::ClientPtr client = e.Client;
  const quorle::UserPtr user = e.User;
  if (user) UserConfig->UpdateUser(*user);
  const bool leaving = e.Type.Has(quorle::UserChangeDisconnected);
  const char* kind = leaving ? "leave" : e.Type.Has(quorle::UserChangeConnected) ? "join" : "unknown";
  const char* verb = leaving ? "left" : e.Type.Has(quorle::UserChangeConnected) ? "joined" : "unknown";
  const auto own = ownChannel(*client);
  std::string line;
  if (user && user->Channel && own && user->Channel->Name == own->Name) {
    Notify(kind, user->Name, user->Channel->Name);
    line = fmt::format("{} {} {}", user->Name, verb, user->Channel->Name);
  }
  const bool selfMoved = user && e.Type.Has(quorle::UserChangeChannel) && user == client->Self;
  Ui->Post([this, client, user, leaving, line, selfMoved](uiterm::Ui& ui) {
    if (client != Client) return;
    if (leaving && user && user == selectedUser) SetSelectedUser(nullptr);
    if (!line.empty()) Log(line);
    if (selfMoved) RefreshInputStatus();
    UiTree.Rebuild();
    ui.Refresh();
  });
}

void Tolvan::OnChannelChange(const quorle::ChannelChangeEvent& e) {
  Ui->Post([this, client = e.Client](uiterm::Ui& ui) {
    if (client != Client) return;
    // The input status names where typed text goes, whichever channel
    // changed (a new name of the own channel shows here too).
    RefreshInputStatus();
    UiTree.Rebuild();
    ui.Refresh();
  });
}

void Tolvan::OnPermissionDenied(const quorle::PermissionDeniedEvent& e) {
  const std::string line = fmt::format("Permission denied: {}", permissionText(e.Type, e.String));
  Ui->Post([this, client = e.Client, line](uiterm::Ui&) {
    if (client != Client) return;
    Log(line);
  });
}

}  // namespace tolvan
