#pragma once
// The screen: the screen manager's UiManager, the layout, the key table and
// the general status, with chat, talk and the channel tree as its parts. It
// shows what the session reports (SessionEvents) and owns the exit outcome.
//
// Threads. The UI loop owns the screen and its parts: everything here runs
// on the loop's thread, and the screen takes no lock of its own (the
// toolkit's lock guards a widget changed outside a drawing).

#include <memory>
#include <string>
#include <vector>

#include "tolvan/screen/chat.h"
#include "tolvan/screen/save.h"
#include "tolvan/screen/status.h"
#include "tolvan/screen/talk.h"
#include "tolvan/screen/tree.h"
#include "tolvan/session/session.h"
#include "tolvan/text/commands.h"
#include "uiterm/label.h"
#include "uiterm/screen.h"
#include "uiterm/ui.h"

namespace tolvan {

class Screen : public uiterm::UiManager, public SessionEvents {
 public:
  // The terminal (a MemoryScreen in tests), the session, the configuration
  // and the runner (may be null) outlive the screen.
  Screen(uiterm::Screen& terminal, Session& session, config::Config& userConfig, NotifyRunner* notifier);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  uiterm::Ui& Ui() { return *ui_; }
  Chat& chat() { return chat_; }
  Talk& talk() { return talk_; }
  ChannelTree& tree() { return tree_; }
  StatusLine& status() { return status_; }
  ConfigSaver& saver() { return saver_; }
  int ExitStatus() const { return exitStatus; }
  const std::string& ExitMessage() const { return exitMessage; }

  // ---- UiManager (screen layout and key bindings) ----
  void OnUiInitialize(uiterm::Ui& ui) override;
  void OnUiDoneInitialize(uiterm::Ui& ui) override;
  void OnUiResize(uiterm::Ui& ui, int width, int height) override;

  // The switch-views key; when it is the completion key too, it completes
  // while text stands before the cursor of the input line and a name
  // matches, and switches views otherwise.
  void OnFocusPress(uiterm::Ui& ui, uiterm::Key key);
  // The completion key of its own (not the switch-views key).
  void OnCompletePress(uiterm::Ui& ui, uiterm::Key key);
  void GotoChat(uiterm::Ui& ui);
  void OnQuitPress(uiterm::Ui& ui, uiterm::Key key);
  void CommandExit(uiterm::Ui& ui, const std::string& text);
  void OnRegisterPress(uiterm::Ui& ui, uiterm::Key key);

  // ---- the command table (screen/commands.cpp) ----
  // A FIFO line: parsed, then run; a refused one says why on the output.
  void runLine(uiterm::Ui& ui, const std::string& line);
  // One command, from the FIFO or the input line.
  void runCommand(uiterm::Ui& ui, const Command& command);
  void UpdateGeneralStatus(const std::string& text, bool notice) {
    status_.UpdateGeneralStatus(text, notice);
  }
  // The status row again, for the connection's state now.
  void refreshStatusRow();
  // The layout again for the terminal's size now (the input status's width
  // or the focus changed).
  void relayout();
  // The failure step: close the screen, record status 1 and the message.
  void exitWithError(const std::string& message);

  // ---- trust on first use ----
  // A typed line while a question waits: "y" pins the certificate, saves the
  // file (a failed save is shown, and the pin holds for this run) and
  // connects; "n" ends the program. Returns whether a question was
  // waiting (the line is then not a message).
  bool answerTrust(const std::string& answer);
  // Ends the program with the verification error (no, or a quit).
  void refuseTrust();

  // ---- SessionEvents ----
  void OnSessionUpdate(const SessionUpdate& update) override;
  void OnSessionAsk(const std::vector<std::string>& lines) override;
  void OnSessionFailed(const std::string& message) override;
  void OnSessionStream() override;
  void OnSessionTalking() override;

 private:
  // Lays the screen out once more behind the work a first connection posted
  // (its input status), as the first layout would have.
  void postFirstLayout();
  // Whether the chat's output is off the screen now (the tree shown in its
  // place), and the count of lines that came meanwhile.
  bool outputHidden() const;
  void lineAdded();
  void clearUnread();
  // The commands that work on the session's mirror.
  void say(const Command& c);
  void privateMessage(const Command& c);
  void join(const Command& c);
  void registerSelf(const std::string& word);

  Session& session_;
  config::Config& userConfig_;
  std::unique_ptr<uiterm::Ui> ui_;
  uiterm::Label UiLogo;
  StatusLine status_;
  Chat chat_;
  ConfigSaver saver_;
  Talk talk_;
  ChannelTree tree_;
  int exitStatus = 0;
  std::string exitMessage;
  size_t unread_ = 0;
  // The last layout put the tree beside the chat.
  bool wide_ = false;
};

}  // namespace tolvan
