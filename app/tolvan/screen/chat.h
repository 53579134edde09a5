#pragma once
// Chat: the input line, the output view and the input status (where typed
// text goes: the selected user, or the own channel). Loop only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorle/fwd.h"
#include "tolvan/text/commands.h"
#include "tolvan/text/complete.h"
#include "uiterm/label.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/ui.h"

namespace tolvan {

class ChatLog;
class Session;

class Chat {
 public:
  // The session gives the current client (sends go through it).
  Chat(uiterm::Ui& ui, Session& session) : ui_(ui), session_(session) {}
  // Colours, the input callback, and the elements "input", "inputstatus"
  // and "output".
  void initialize();
  // A typed line goes to answer first (the certificate question); when it
  // takes the line, the line is not a message.
  void setAnswer(std::function<bool(const std::string&)> answer) { answer_ = std::move(answer); }
  // A "/" command typed on the input line (the FIFO's table).
  void setCommand(std::function<void(const Command&)> command) { command_ = std::move(command); }
  // Called after every change of the input status (the tree is rebuilt,
  // the row laid out for its width).
  void setInputStatusChanged(std::function<void()> changed) { inputStatusChanged_ = std::move(changed); }
  // Called after every output line added (not for history lines).
  void setLineAdded(std::function<void()> added) { lineAdded_ = std::move(added); }
  // Every output line also goes to this log (may be null: no log), under
  // the server's address.
  void setLog(ChatLog* log, std::string server) {
    log_ = log;
    logServer_ = std::move(server);
  }
  // Asks the log for the server's last lines; they are shown, marked, once
  // the first connection is up. Before the first line of the run is logged.
  void requestHistory(size_t count);
  // The first connection is up (the history may show now).
  void connected();
  // Called when the count of lines that arrived below a scrolled-back
  // output view changes (0: it shows the newest again).
  void setNewLinesChanged(std::function<void(size_t)> changed) { newLinesChanged_ = std::move(changed); }

  // The input line's callback: a "/" command runs (a refused one says why),
  // anything else is sent to the selected user or the own channel; a line
  // too long for the server stays on the input line.
  void OnTextInput(uiterm::Ui& ui, uiterm::Textbox& box, const std::string& text);
  // What became of a text to send.
  enum class SendOutcome { Sent, NoConnection, TooLong };
  // The one way typed text is sent (the input line, the FIFO's say and pm):
  // as HTML that renders as typed, to `to` alone or (null) to the own
  // channel, and echoed exactly as typed. A text longer than the server
  // takes is not sent, and the output says so (TooLong); without a
  // connection or anybody to send it to, nothing is sent (NoConnection).
  SendOutcome sendText(const quorle::UserPtr& to, const std::string& typed);
  // Completes the user or channel name before the input line's cursor (a
  // second press in a row: the next match). Returns whether anything
  // matched.
  bool complete();
  // One output line, after the time stamp.
  void AddOutputLine(const std::string& text);
  // A message as the output shows it; no sender: the text unchanged. Reads
  // the names inside Client::Do.
  void AddOutputMessage(const quorle::User* sender, const std::string& message);
  void AddOutputPrivateMessage(const quorle::User* source, const quorle::User& dest,
                               const std::string& message);
  // Adds a text as one output line, unchanged.
  void Log(const std::string& text) { AddOutputMessage(nullptr, text); }

  // The user typed text goes to (none: the own channel); the name is read
  // inside Client::Do once, then kept up to date by userRenamed.
  void SetSelectedUser(quorle::UserPtr user);
  // After the client was replaced (a reconnection): a picked user of the
  // old client is picked again by name in the new mirror, or dropped; the
  // old record would send to nobody.
  void FollowClient();
  const quorle::UserPtr& SelectedUser() const { return selectedUser; }
  void UpdateInputStatus(const std::string& text);
  std::string GetInputStatus() const;
  // The input status for where typed text goes now, from the texts the
  // read task made (ownChannelStatus, userRenamed): no mirror read.
  void RefreshInputStatus();
  // The own channel's input status as the read task last made it.
  void ownChannelStatus(std::string status) { channelStatus_ = std::move(status); }
  // A user's input status as the read task made it after a change of theirs;
  // kept if it is the selected user.
  void userChanged(const quorle::UserPtr& user, std::string status);

  // The output view's keys.
  void OnTimestampToggle(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputUp(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputDown(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputTop(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputBottom(uiterm::Ui& ui, uiterm::Key key);
  void OnClearPress(uiterm::Ui& ui, uiterm::Key key);

  uiterm::Textview& Output() { return UiOutput; }
  uiterm::Textbox& Input() { return UiInput; }

 private:
  uiterm::Ui& ui_;
  Session& session_;
  std::function<bool(const std::string&)> answer_;
  std::function<void(const Command&)> command_;
  std::function<void()> inputStatusChanged_;
  std::function<void()> lineAdded_;
  void showHistory();
  ChatLog* log_ = nullptr;
  std::string logServer_;
  // The history once it came, and whether it can show / has shown.
  std::optional<std::vector<std::string>> history_;
  bool connectedOnce_ = false;
  bool historyShown_ = false;
  std::optional<Completion> completion_;
  // Set by sendText when it refused a text for its length: the input line
  // that led to it (a chat line or a command) is kept.
  bool refusedTooLong_ = false;
  std::function<void(size_t)> newLinesChanged_;
  size_t shownNewLines_ = 0;
  void noteNewLines();
  uiterm::Textview UiOutput;
  uiterm::Textbox UiInput;
  uiterm::Label UiInputStatus;
  quorle::UserPtr selectedUser;
  std::string selectedStatus_;
  std::string channelStatus_ = "[]";
};

}  // namespace tolvan
