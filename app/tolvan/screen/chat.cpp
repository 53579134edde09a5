#include "tolvan/screen/chat.h"

#include <ctime>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/io/chatlog.h"
#include "tolvan/session/lookup.h"
#include "tolvan/session/session.h"
#include "tolvan/text/lines.h"
#include "tolvan/text/outgoing.h"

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

// A user's name as "msg NAME" takes it: in double quotes (with '"' and '\'
// escaped) when it has a blank or a quote.
std::string msgName(const std::string& name) {
  if (name.find_first_of(" \t\"") == std::string::npos) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A channel's path as "join PATH" takes it: the names below the root joined
// by "/", a "/" or "\" inside a name escaped. Read task or inside Do.
std::string joinPath(const quorle::Channel& channel) {
  std::vector<std::string> names;
  const quorle::Channel* c = &channel;
  quorle::ChannelPtr parent;
  // The mirror's parent chains end (it refuses loops); the bound is for a
  // chain that would not.
  for (size_t depth = 0; depth < 1000 && (parent = c->Parent()); ++depth) {
    names.push_back(c->Name);
    c = parent.get();
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    for (char ch : *it) {
      if (ch == '/' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  return out;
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
  // Typed text with no connection to take it is dropped as before a
  // connection; one too long for the server stays, a "/msg" line too.
  refusedTooLong_ = false;
  if (const auto* cmd = std::get_if<Command>(&*line)) {
    if (command_) command_(*cmd);
  } else if (const std::string& typed = std::get<ChatLine>(*line).text; !typed.empty()) {
    (void)sendText(selectedUser, typed);  // the outcome is in refusedTooLong_
  }
  if (!refusedTooLong_) return;
  // The box empties itself after this callback; the posted work runs after
  // that and puts the line back as it was typed, the cursor at its end.
  ui_.Post([this, text](uiterm::Ui&) {
    UiInput.SetText(text);
    UiInput.SetPos(text.size());
  });
}

Chat::SendOutcome Chat::sendText(const quorle::UserPtr& to, const std::string& typed) {
  const quorle::ClientPtr& client = session_.Client();
  if (!client) return SendOutcome::NoConnection;
  quorle::UserPtr self;
  quorle::ChannelPtr channel;
  client->Do([&] {
    self = client->Self;
    if (self) channel = self->Channel;
  });
  if (!self) return SendOutcome::NoConnection;
  const std::string html = PlainToHtml(typed);
  if (auto refusal = LengthRefusal(html, session_.MessageLimit())) {
    Log(*refusal);
    refusedTooLong_ = true;
    return SendOutcome::TooLong;
  }
  // The own message shows where the reader is about to look for it.
  UiOutput.ScrollBottom();
  noteNewLines();
  if (to) {
    to->Send(html);
    AddOutputLine(OwnPrivateMessageLine(nameOf(*self), nameOf(*to), typed));
    return SendOutcome::Sent;
  }
  if (!channel) return SendOutcome::NoConnection;
  channel->Send(html, false);
  AddOutputLine(OwnMessageLine(nameOf(*self), typed));
  return SendOutcome::Sent;
}

bool Chat::complete() {
  const std::string line = UiInput.Text();
  const size_t pos = UiInput.Pos();
  const bool cycling = completion_ && completion_->text == line && completion_->pos == pos;
  const size_t start = cycling ? completion_->start : WordStart(line, pos);
  const bool msgArgument = line.starts_with("/msg ") && start == 5;
  const bool joinArgument = line.starts_with("/join ") && start == 6;
  std::vector<std::string> users, channels;
  if (const quorle::ClientPtr& client = session_.Client()) {
    client->Do([&] {
      for (const auto& [session, u] : client->Users)
        users.push_back(msgArgument ? msgName(u->Name) : u->Name);
      for (const auto& [id, c] : client->Channels) channels.push_back(joinArgument ? joinPath(*c) : c->Name);
    });
  }
  auto next = Complete(line, pos, CompletionNames(line, start, std::move(users), std::move(channels)),
                       cycling ? completion_ : std::nullopt);
  if (!next) return false;
  UiInput.SetText(next->text);
  UiInput.SetPos(next->pos);
  completion_ = std::move(next);
  return true;
}

void Chat::AddOutputLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = TimestampedLine(local, text);
  if (log_) log_->Append(logServer_, line, now);
  UiOutput.AddLine(std::move(line));
  noteNewLines();
  if (lineAdded_) lineAdded_();
}

void Chat::requestHistory(size_t count) {
  if (!log_ || count == 0) return;
  // On the log task; the lines go to the loop.
  log_->RequestHistory(logServer_, count, [this](std::vector<std::string> lines) {
    ui_.Post([this, lines = std::move(lines)](uiterm::Ui&) {
      history_ = lines;
      showHistory();
    });
  });
}

void Chat::connected() {
  connectedOnce_ = true;
  showHistory();
}

void Chat::showHistory() {
  if (!history_ || !connectedOnce_ || historyShown_) return;
  historyShown_ = true;
  // Shown as the log has them, and not logged again.
  for (const auto& line : *history_) UiOutput.AddLine(line);
  noteNewLines();
  history_.reset();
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
