#pragma once
// The program's record: it holds what start-up prepared and wires the parts,
// the session (session/) and the screen (screen/), and nothing else: every
// piece of state belongs to one of the parts.
//
// Threads. The UI loop runs the screen and the session (see their headers);
// the session's listener runs on the current client's read task and hands
// finished values to the loop; the reconnection task only dials.

#include <memory>
#include <string>

#include "config/user_config.h"
#include "quorle/config.h"
#include "quorle/tls.h"
#include "tolvan/io/chatlog.h"
#include "tolvan/io/notify.h"
#include "tolvan/screen/screen.h"
#include "tolvan/session/session.h"
#include "uiterm/screen.h"
#include "uiterm/ui.h"

namespace tolvan {

class Tolvan {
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
    // The chat log's folder; empty for none, with the reason to show in
    // ChatLogProblem when it could not be found.
    std::string ChatLogRoot;
    std::string ChatLogProblem;
  };

  static std::shared_ptr<Tolvan> New(Setup setup, uiterm::Screen& screen);
  ~Tolvan();
  Tolvan(const Tolvan&) = delete;
  Tolvan& operator=(const Tolvan&) = delete;

  // Runs the screen manager's loop (start-up step 17) with the FIFO's command
  // queue (may be null). Returns when the screen has closed and the session
  // has been shut down (client closed, reconnection stopped).
  void Run(uiterm::CommandQueue* commands);
  int ExitStatus() const { return screen_.ExitStatus(); }
  const std::string& ExitMessage() const { return screen_.ExitMessage(); }

  Session& session() { return session_; }
  Screen& screen() { return screen_; }
  config::Config& UserConfig() { return *userConfig_; }
  const NotifyRunner* Notifier() const { return notifier_.get(); }

 private:
  Tolvan(Setup setup, uiterm::Screen& screen);

  // What start-up prepared, shared by the parts; declared first so that it
  // outlives them.
  std::unique_ptr<config::Config> userConfig_;
  std::unique_ptr<NotifyRunner> notifier_;
  // The screen before the session: the session posts to the screen's loop
  // and is shut down and destroyed first.
  Screen screen_;
  Session session_;
  // Last, so that its task has ended before the screen it reports to goes.
  std::unique_ptr<ChatLog> chatLog_;
};

}  // namespace tolvan
