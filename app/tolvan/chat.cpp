// Chat input and output, and the input status.
#include <fmt/format.h>

#include <ctime>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "tolvan/esc.h"
#include "tolvan/tolvan.h"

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

// The white space Go's TrimSpace takes off: ASCII and the Unicode spaces.
size_t spaceAt(std::string_view s, size_t i, bool backwards) {
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // Going backwards, i is one past the character, so it must be above 0 there, and below s.size()
  // going forwards; trimSpace's loop conditions ensure both.
  const char c = backwards ? s[i - 1] : s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    if (backwards ? s.substr(0, i).ends_with(w) : s.substr(i).starts_with(w)) return w.size();
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = spaceAt(s, b, false);
    if (n == 0) break;
    b += n;
  }
  // Text of nothing but white space leaves b equal to e, so this loop is skipped and the result is
  // empty.
  while (e > b) {
    const size_t n = spaceAt(s, e, true);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

void Tolvan::OnTextInput(uiterm::Ui&, uiterm::Textbox&, const std::string& text) {
  // The trust question sees the line first, even an empty one, so an answer it takes is not also
  // sent as chat.
  if (answerTrust(text)) return;
  if (text.empty() || !Client) return;
  quorle::UserPtr self;
  quorle::ChannelPtr channel;
  // Both pointers are taken inside one Do call, so the channel belongs to the same moment as Self;
  // the sending happens after it returns.
  Client->Do([&] {
    self = Client->Self;
    if (self) channel = self->Channel;
  });
  if (!self) return;
  if (selectedUser) {
    selectedUser->Send(text);
    AddOutputPrivateMessage(self.get(), *selectedUser, text);
  } else {
    if (channel) channel->Send(text, false);
    AddOutputMessage(self.get(), text);
  }
}

void Tolvan::AddOutputLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  UiOutput.AddLine(fmt::format("[{:02}:{:02}:{:02}] {}", local.tm_hour, local.tm_min, local.tm_sec, text));
}

void Tolvan::AddOutputMessage(const quorle::User* sender, const std::string& message) {
  if (!sender) {
    AddOutputLine(message);
    return;
  }
  // esc must run before the trim: it turns a closing paragraph tag into a line feed, which would
  // otherwise be left at the end of the message.
  AddOutputLine(fmt::format("{}: {}", nameOf(*sender), trimSpace(esc(message))));
}

void Tolvan::AddOutputPrivateMessage(const quorle::User* source, const quorle::User& dest,
                                     const std::string& message) {
  const std::string from = source ? nameOf(*source) : "Server";
  AddOutputLine(fmt::format("pm/{}/{}: {}", from, nameOf(dest), trimSpace(esc(message))));
}

void Tolvan::SetSelectedUser(quorle::UserPtr user) {
  // A null user clears the selection, so input goes to the channel again and the status shows the
  // channel's name.
  selectedUser = std::move(user);
  RefreshInputStatus();
}

// A status of 20 bytes is shown whole; one of 21 or more becomes 21 bytes, the 17 kept and the 4
// of the ending.
void Tolvan::UpdateInputStatus(const std::string& text) {
  // Cut so the input line keeps most of a narrow terminal: 17 bytes, then
  // "...]" (a cut character shows as the replacement character).
  std::string shown = text.size() > 20 ? text.substr(0, 17) + "...]" : text;
  {
    auto lk = Ui->Lock();
    UiInputStatus.SetText(std::move(shown));
  }
  UiTree.Rebuild();
  Ui->Refresh();
}

std::string Tolvan::GetInputStatus() const { return UiInputStatus.Text(); }

void Tolvan::RefreshInputStatus() {
  if (selectedUser) {
    UpdateInputStatus(fmt::format("[@{}]", nameOf(*selectedUser)));
    return;
  }
  // Stays empty without a client, a Self or a channel, which shows as "[]".
  std::string channel;
  if (Client) {
    Client->Do([&] {
      if (Client->Self && Client->Self->Channel) channel = Client->Self->Channel->Name;
    });
  }
  UpdateInputStatus(fmt::format("[{}]", channel));
}

}  // namespace tolvan
