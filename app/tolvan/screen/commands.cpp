// The command table's commands, for the FIFO and the input line's "/".
#include <vector>

#include "config/transmission_config.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/screen/screen.h"
#include "tolvan/session/lookup.h"

namespace tolvan {

namespace {

std::string notConnected(const Command& c) { return c.word + ": not connected"; }

}  // namespace

// A line the parser refuses runs nothing; its reason becomes an output line.
void Screen::runLine(uiterm::Ui& ui, const std::string& line) {
  auto cmd = ParseCommand(line);
  if (!cmd) {
    chat_.Log(cmd.error());
    return;
  }
  runCommand(ui, *cmd);
}

// For transmit, mute and deafen the number passed picks the change: 1 turns it on, 0 turns it off,
// 2 flips the present state.
void Screen::runCommand(uiterm::Ui& ui, const Command& c) {
  switch (c.id) {
    case CommandId::MicUp:
      talk_.setTransmit(ui, 1);
      break;
    case CommandId::MicDown:
      talk_.setTransmit(ui, 0);
      break;
    case CommandId::Talk:
      talk_.setTransmit(ui, 2);
      break;
    case CommandId::MicVolUp:
      talk_.changeMicVolume(Talk::kMicVolumeStep);
      break;
    case CommandId::MicVolDown:
      talk_.changeMicVolume(-Talk::kMicVolumeStep);
      break;
    case CommandId::Mute:
      talk_.setMute(1);
      break;
    case CommandId::Unmute:
      talk_.setMute(0);
      break;
    case CommandId::ToggleMute:
      talk_.setMute(2);
      break;
    case CommandId::Deafen:
      talk_.setDeaf(1);
      break;
    case CommandId::Undeafen:
      talk_.setDeaf(0);
      break;
    case CommandId::ToggleDeafen:
      talk_.setDeaf(2);
      break;
    case CommandId::Say:
      say(c);
      break;
    case CommandId::Pm:
      privateMessage(c);
      break;
    case CommandId::Join:
      join(c);
      break;
    case CommandId::Reconnect:
      if (!session_.Reconnect()) {
        chat_.Log(c.word + ": answer the certificate question first");
        break;
      }
      chat_.Log("Reconnecting");
      break;
    case CommandId::Register:
      registerSelf(c.word);
      break;
    case CommandId::Mode:
      // The parser took only a mode's word.
      if (auto mode = config::ParseTransmitMode(c.text)) talk_.setMode(*mode);
      break;
    case CommandId::Help:
      for (const auto& line : CommandHelp()) chat_.Log(line);
      break;
    case CommandId::Exit:
      CommandExit(ui, {});
      break;
  }
}

// The null recipient means the own channel, even while a user is selected. The connection is
// tested first, so without one sendText is not called and nothing is echoed.
void Screen::say(const Command& c) {
  // A text too long for the server has said so already.
  if (!session_.Connected() || chat_.sendText(nullptr, c.text) == Chat::SendOutcome::NoConnection)
    chat_.Log(notConnected(c));
}

void Screen::privateMessage(const Command& c) {
  const quorle::ClientPtr& client = session_.Client();
  if (!client || !session_.Connected()) {
    chat_.Log(notConnected(c));
    return;
  }
  std::vector<NamedEntry> users;
  quorle::UserPtr to;
  // Until the Do below assigns it, this holds the value 0 and would count as found.
  std::expected<uint32_t, std::string> found;
  // Collecting, matching and looking up share one Do, so the session number found is still a key
  // of Users when at() is called.
  client->Do([&] {
    for (const auto& [session, u] : client->Users)
      if (u) users.push_back(NamedEntry{u->Name, session, {}});
    found = FindUserByName(users, c.name);
    if (found) to = client->Users.at(*found);
  });
  // The error's own prefix up to the colon is swapped for the typed word: "pm: reason" becomes
  // "msg: reason" after "/msg". This relies on the error containing a colon, since substr throws
  // when find returns npos.
  if (!found) {
    // The line names the command as typed ("msg" or "pm").
    chat_.Log(c.word + found.error().substr(found.error().find(':')));
    return;
  }
  // The recipient must not be null here, or sendText would post the private text to the own
  // channel; skipping null users above ensures that.
  if (chat_.sendText(to, c.text) == Chat::SendOutcome::NoConnection) chat_.Log(notConnected(c));
}

void Screen::join(const Command& c) {
  const quorle::ClientPtr& client = session_.Client();
  if (!client || !session_.Connected()) {
    chat_.Log(notConnected(c));
    return;
  }
  std::vector<NamedEntry> channels;
  quorle::ChannelPtr target;
  quorle::UserPtr self;
  std::expected<uint32_t, std::string> found;
  client->Do([&] {
    for (const auto& [id, ch] : client->Channels) {
      if (!ch) continue;
      NamedEntry e{ch->Name, id, {}};
      // The parent's ID lets the path be matched level by level; a channel without a parent keeps
      // the field empty.
      if (auto parent = ch->Parent()) e.parent = parent->ID;
      channels.push_back(std::move(e));
    }
    found = FindChannelByPath(channels, c.path);
    if (found) target = client->Channels.at(*found);
    self = client->Self;
  });
  if (!found) {
    chat_.Log(found.error());
    return;
  }
  // Being connected does not guarantee an own user, so this is checked apart from the client.
  if (!self) {
    chat_.Log(notConnected(c));
    return;
  }
  self->Move(*target);
  // Typed text now goes to the own channel instead of a user picked earlier. The input status
  // shows the channel text last stored, which changes once the read task supplies a new one.
  chat_.SetSelectedUser(nullptr);
}

// Having no client, no connection or no own user all leave self null, so one test answers the
// three. The name is copied inside Do because the read task may change it afterwards.
void Screen::registerSelf(const std::string& word) {
  const quorle::ClientPtr& client = session_.Client();
  quorle::UserPtr self;
  bool registered = false;
  std::string name;
  if (client && session_.Connected()) {
    client->Do([&] {
      self = client->Self;
      if (self) {
        registered = self->IsRegistered();
        name = self->Name;
      }
    });
  }
  if (!self) {
    chat_.Log(word + ": not connected");
    return;
  }
  if (registered) {
    chat_.Log(word + ": you are registered on this server already");
    return;
  }
  self->Register();
  chat_.Log("Asked the server to register you as " + quorle::SafeText(name));
}

// A key press has no typed word, so the command's name is given to begin the refusal lines.
void Screen::OnRegisterPress(uiterm::Ui&, uiterm::Key) { registerSelf("register"); }

}  // namespace tolvan
