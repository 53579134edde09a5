#include "tolvan/screen/chat.h"

#include <ctime>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/session/lookup.h"
#include "tolvan/session/session.h"
#include "tolvan/text/lines.h"

namespace tolvan {

namespace {

// A user's name, read where the read task cannot change it meanwhile.
std::string nameOf(const quorle::User& u) {
  std::string name;
  if (auto c = u.GetClient())
    c->Do([&] { name = u.Name; });
  else
    name = u.Name;  // removed: the read task no longer writes it
  return name;
}

}  // namespace

void Chat::initialize() {
  using namespace uiterm;
  UiInput.SetFg(ColorWhite);
  UiInput.SetBg(ColorBlack);
  UiInput.SetInput(
      [this](uiterm::Ui& u, Textbox& box, const std::string& text) { OnTextInput(u, box, text); });
  UiInputStatus.SetFg(ColorBlack);
  UiInputStatus.SetBg(ColorWhite);
  UiOutput.SetFg(ColorWhite);
  UiOutput.SetBg(ColorBlack);
  // Adding fails only for a name taken already; the screen's are fixed.
  (void)ui_.Add("input", UiInput);
  (void)ui_.Add("inputstatus", UiInputStatus);
  (void)ui_.Add("output", UiOutput);
}

void Chat::OnTextInput(uiterm::Ui&, uiterm::Textbox&, const std::string& text) {
  if (answer_ && answer_(text)) return;
  auto line = ParseInputLine(text);
  if (!line) {
    Log(line.error());
    return;
  }
  if (const auto* cmd = std::get_if<Command>(&*line)) {
    if (command_) command_(*cmd);
    return;
  }
  const std::string& typed = std::get<ChatLine>(*line).text;
  if (typed.empty()) return;
  (void)sendText(selectedUser, typed);
}

bool Chat::sendText(const quorle::UserPtr& to, const std::string& typed) {
  const quorle::ClientPtr& client = session_.Client();
  if (!client) return false;
  quorle::UserPtr self;
  quorle::ChannelPtr channel;
  client->Do([&] {
    self = client->Self;
    if (self) channel = self->Channel;
  });
  if (!self) return false;
  // The own message shows where the reader is about to look for it.
  UiOutput.ScrollBottom();
  noteNewLines();
  if (to) {
    to->Send(typed);
    AddOutputPrivateMessage(self.get(), *to, typed);
    return true;
  }
  if (!channel) return false;
  channel->Send(typed, false);
  AddOutputMessage(self.get(), typed);
  return true;
}

void Chat::AddOutputLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  UiOutput.AddLine(TimestampedLine(local, text));
  noteNewLines();
}

void Chat::AddOutputMessage(const quorle::User* sender, const std::string& message) {
  if (!sender) {
    AddOutputLine(message);
    return;
  }
  AddOutputLine(MessageLine(nameOf(*sender), message));
}

void Chat::AddOutputPrivateMessage(const quorle::User* source, const quorle::User& dest,
                                   const std::string& message) {
  const std::string from = source ? nameOf(*source) : std::string(kServerName);
  AddOutputLine(PrivateMessageLine(from, nameOf(dest), message));
}

void Chat::SetSelectedUser(quorle::UserPtr user) {
  selectedUser = std::move(user);
  selectedStatus_ = selectedUser ? UserInputStatus(nameOf(*selectedUser)) : std::string();
  RefreshInputStatus();
}

void Chat::FollowClient() {
  if (!selectedUser) return;
  const quorle::ClientPtr& client = session_.Client();
  if (client && selectedUser->GetClient() == client) return;
  const std::string name = nameOf(*selectedUser);
  quorle::UserPtr again;
  if (client) {
    client->Do([&] {
      std::vector<NamedEntry> users;
      users.reserve(client->Users.size());
      for (const auto& [session, u] : client->Users)
        if (u) users.push_back(NamedEntry{u->Name, session, std::nullopt});
      if (auto found = FindUserByName(users, name)) {
        if (auto it = client->Users.find(*found); it != client->Users.end()) again = it->second;
      }
    });
  }
  SetSelectedUser(again);
}

void Chat::userChanged(const quorle::UserPtr& user, std::string status) {
  if (user && user == selectedUser) selectedStatus_ = std::move(status);
}

void Chat::UpdateInputStatus(const std::string& text) {
  {
    auto lk = ui_.Lock();
    UiInputStatus.SetText(ShownInputStatus(text));
  }
  if (inputStatusChanged_) inputStatusChanged_();
  ui_.Refresh();
}

std::string Chat::GetInputStatus() const { return UiInputStatus.Text(); }

void Chat::RefreshInputStatus() { UpdateInputStatus(selectedUser ? selectedStatus_ : channelStatus_); }

void Chat::OnTimestampToggle(uiterm::Ui&, uiterm::Key) { UiOutput.ToggleTimestamps(); }
// The scroll keys page, as in a pager: a line at a time took hundreds of
// presses through a long history.
void Chat::OnScrollOutputUp(uiterm::Ui&, uiterm::Key) {
  UiOutput.PageUp();
  noteNewLines();
}
void Chat::OnScrollOutputDown(uiterm::Ui&, uiterm::Key) {
  UiOutput.PageDown();
  noteNewLines();
}
void Chat::OnScrollOutputTop(uiterm::Ui&, uiterm::Key) {
  UiOutput.ScrollTop();
  noteNewLines();
}
void Chat::OnScrollOutputBottom(uiterm::Ui&, uiterm::Key) {
  UiOutput.ScrollBottom();
  noteNewLines();
}
void Chat::OnClearPress(uiterm::Ui&, uiterm::Key) {
  UiOutput.Clear();
  noteNewLines();
}

void Chat::noteNewLines() {
  const size_t n = UiOutput.NewLinesBelow();
  if (n == shownNewLines_) return;
  shownNewLines_ = n;
  if (newLinesChanged_) newLinesChanged_(n);
}

}  // namespace tolvan
