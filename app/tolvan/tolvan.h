#pragma once
// The application record: the screen manager's UiManager, the protocol
// library's event listener, and the owner of every key, command and tree
// callback.
//
// Threads. The UI loop owns this record: every field below is read and
// written on the loop's thread only, and the record takes no lock of its own.
// The listener operations (On* of EventListener) run on the read task of the
// current client; they do there only what must happen before the next frame
// (UpdateUser, so a user's stored volume is in place before their first voice
// packet; the hand-over of a notification; computing texts from the mirror,
// which the read task may read freely) and post everything else to the loop
// with Ui::Post. Code on the loop that reads the mirror does it inside
// Client::Do. The reconnection task only dials and posts its result.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/user_config.h"
#include "quorle/client.h"
#include "quorle/listeners.h"
#include "quorle/tls.h"
#include "tolvan/notify.h"
#include "tolvan/trust.h"
#include "uiterm/label.h"
#include "uiterm/screen.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"
#include "uiterm/ui.h"

namespace quorleopenal {
class Stream;
}

namespace tolvan {

class Session;

// Time limits of a dial, and the pause between reconnection attempts. The
// limits keep a server that accepts and then says nothing from freezing the
// screen; tests shorten them.
struct DialLimits {
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds SyncTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ReconnectInterval = std::chrono::seconds(15);
};

class Tolvan : public uiterm::UiManager,
               public quorle::EventListener,
               public std::enable_shared_from_this<Tolvan> {
 public:
  // Everything start-up prepared (steps 1 to 15): the parsed options, the
  // loaded configuration, the library and TLS settings, the notification
  // runner. The screen is the terminal in the program and a MemoryScreen in
  // tests; it must outlive the record.
  struct Setup {
    std::shared_ptr<quorle::Config> Config;
    std::unique_ptr<config::Config> UserConfig;
    std::string Address;
    quorle::TLSConfig TLSConfig;
    std::unique_ptr<NotifyRunner> Notifier;
    DialLimits Limits;
  };

  static std::shared_ptr<Tolvan> New(Setup setup, uiterm::Screen& screen);
  ~Tolvan() override;
  Tolvan(const Tolvan&) = delete;
  Tolvan& operator=(const Tolvan&) = delete;

  // Runs the screen manager's loop (start-up step 17) with the FIFO's command
  // queue (may be null). Returns when the screen has closed and the session
  // has been shut down (client closed, reconnection stopped).
  void Run(uiterm::CommandQueue* commands);
  int ExitStatus() const { return exitStatus; }
  const std::string& ExitMessage() const { return exitMessage; }

  // ---- UiManager (screen layout and key bindings) ----
  void OnUiInitialize(uiterm::Ui& ui) override;
  void OnUiDoneInitialize(uiterm::Ui& ui) override;
  void OnUiResize(uiterm::Ui& ui, int width, int height) override;

  void OnFocusPress(uiterm::Ui& ui, uiterm::Key key);
  void GotoChat(uiterm::Ui& ui);
  void OnQuitPress(uiterm::Ui& ui, uiterm::Key key);
  void CommandExit(uiterm::Ui& ui, const std::string& text);
  void OnTimestampToggle(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputUp(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputDown(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputTop(uiterm::Ui& ui, uiterm::Key key);
  void OnScrollOutputBottom(uiterm::Ui& ui, uiterm::Key key);
  void OnClearPress(uiterm::Ui& ui, uiterm::Key key);
  void UpdateGeneralStatus(const std::string& text, bool notice);
  // The status row: the status label, and while a connection runs without
  // certificate checks the " insecure " label at its right end. Called by
  // the layout and whenever Connected changes.
  void layoutStatusRow(uiterm::Ui& ui, int width, int height);
  void refreshStatusRow();
  // Lays the screen out once more behind the work a first connection posted
  // (its input status), as the first layout would have.
  void postFirstLayout();

  // ---- push-to-talk and microphone level ----
  void setTransmit(uiterm::Ui& ui, int mode);
  void OnVoiceToggle(uiterm::Ui& ui, uiterm::Key key);
  void CommandMicUp(uiterm::Ui& ui, const std::string& text);
  void CommandMicDown(uiterm::Ui& ui, const std::string& text);
  void CommandTalk(uiterm::Ui& ui, const std::string& text);
  void OnMicVolumeUp(uiterm::Ui& ui, uiterm::Key key);
  void OnMicVolumeDown(uiterm::Ui& ui, uiterm::Key key);
  void CommandMicVolUp(uiterm::Ui& ui, const std::string& text);
  void CommandMicVolDown(uiterm::Ui& ui, const std::string& text);
  // A step of the microphone level (relative, kept to 0..1), stored in the
  // configuration and shown on the status line.
  void changeMicVolume(float step);
  // The status text of a level: " Mic 70% ".
  static std::string MicVolumeText(float level);
  // The configured level on the current stream; called for each new one.
  void applyMicVolume();
  // The "micvolup"/"micvoldown" commands and the bound micvolumeup and
  // micvolumedown keys (OnUiInitialize, after the key table).
  void addMicVolumeListeners(uiterm::Ui& ui);

  // ---- channel tree ----
  std::vector<uiterm::TreeItemPtr> TreeItemBuild(const uiterm::TreeItemPtr& item);
  void TreeItemKeyPress(uiterm::Ui& ui, uiterm::Tree& tree, const uiterm::TreeItemPtr& item, uiterm::Key key);
  void TreeItemCharacter(uiterm::Ui& ui, uiterm::Tree& tree, const uiterm::TreeItemPtr& item, char32_t ch);
  void changeVolume(const std::vector<quorle::UserPtr>& users, float change);

  // ---- chat input and output ----
  void OnTextInput(uiterm::Ui& ui, uiterm::Textbox& box, const std::string& text);
  void AddOutputLine(const std::string& text);
  void AddOutputMessage(const quorle::User* sender, const std::string& message);
  void AddOutputPrivateMessage(const quorle::User* source, const quorle::User& dest,
                               const std::string& message);
  void SetSelectedUser(quorle::UserPtr user);
  void UpdateInputStatus(const std::string& text);
  std::string GetInputStatus() const;
  // The input status for where typed text goes now: the selected user, or
  // the own user's channel (reads the mirror inside Client::Do).
  void RefreshInputStatus();

  // ---- trust on first use of a server's certificate ----
  // Shows the refused certificate and asks whether to trust it (the first
  // dial only; a reconnection never asks).
  void askTrust(const quorle::Error& err);
  // A typed line while a question waits: "y" pins the certificate, saves the
  // file and connects; "n" ends the program. Returns whether a question was
  // waiting (the line is then not a message).
  bool answerTrust(const std::string& answer);
  // Ends the program with the verification error (no, or a quit).
  void refuseTrust();

  // ---- session (start, connect, reconnection) ----
  void start();
  // Adds a text as one output line, unchanged.
  void Log(const std::string& text);
  // The failure step: close the screen, record status 1 and the message.
  void exitWithError(const std::string& message);

  // ---- EventListener: run on the read task ----
  void OnConnect(const quorle::ConnectEvent& e) override;
  void OnDisconnect(const quorle::DisconnectEvent& e) override;
  void OnTextMessage(const quorle::TextMessageEvent& e) override;
  void OnUserChange(const quorle::UserChangeEvent& e) override;
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override;
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override;

  // Hands a notification to the runner; never waits for a command.
  void Notify(std::string event, std::string who, std::string what);

  // ---- fields, in the record's order; all owned by the loop's thread ----
  std::shared_ptr<quorle::Config> Config;
  std::unique_ptr<config::Config> UserConfig;
  const config::Hotkeys* Hotkeys = nullptr;
  // The current client: none until the first connection, then the latest
  // one (an ended client stays here until the next connection, so the tree
  // keeps showing the last known state). The session closes a replaced one.
  quorle::ClientPtr Client;
  std::string Address;
  quorle::TLSConfig TLSConfig;
  std::shared_ptr<quorleopenal::Stream> Stream;
  bool Tx = false;
  bool Connected = false;
  std::unique_ptr<uiterm::Ui> Ui;
  uiterm::Label UiLogo;
  uiterm::Textview UiOutput;
  uiterm::Textbox UiInput;
  uiterm::Label UiStatus;
  uiterm::Tree UiTree;
  uiterm::Label UiInputStatus;
  uiterm::Label UiInsecure;
  quorle::UserPtr selectedUser;
  std::unique_ptr<NotifyRunner> Notifier;
  int exitStatus = 0;
  std::string exitMessage;

  // The certificate question waiting for an answer, if any.
  std::optional<TrustQuestion> trustQuestion;
  // Set once the user quits: a disconnection seen afterwards starts no
  // reconnection.
  bool quitting = false;
  DialLimits Limits;
  std::unique_ptr<Session> session;

 private:
  Tolvan(Setup setup, uiterm::Screen& screen);
};

}  // namespace tolvan
