/*
 * Connects the session, the screen and the optional chat log, whose callbacks reach the screen by
 * posting to its loop, then runs that loop and shuts the session down when it returns.
 */
#include "tolvan/tolvan.h"

namespace tolvan {

std::shared_ptr<Tolvan> Tolvan::New(Setup setup, uiterm::Screen& screen) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<Tolvan>(new Tolvan(std::move(setup), screen));
}

Tolvan::Tolvan(Setup setup, uiterm::Screen& screen)
    : userConfig_(std::move(setup.UserConfig)),
      notifier_(std::move(setup.Notifier)),
      // The session is constructed below; the screen only keeps the
      // reference until its loop runs.
      screen_(screen, session_, *userConfig_, notifier_.get()),
      session_(
          Session::Settings{std::move(setup.Config), std::move(setup.Address), std::move(setup.TLSConfig),
                            setup.Limits},
          *userConfig_, notifier_.get(),
          [ui = &screen_.Ui()](std::function<void()> work) {
            ui->Post([work = std::move(work)](uiterm::Ui&) { work(); });
          },
          screen_) {
  Chat& chat = screen_.chat();
  if (!userConfig_->GetChatLog()) return;
  if (setup.ChatLogRoot.empty()) {
    // Posted, not logged here, because the loop starts in Run; chatLog_ stays null on this path.
    if (!setup.ChatLogProblem.empty())
      screen_.Ui().Post([&chat, line = std::move(setup.ChatLogProblem)](uiterm::Ui&) { chat.Log(line); });
    return;
  }
  // The log task reports a failure to the loop, which shows it.
  chatLog_ =
      std::make_unique<ChatLog>(std::move(setup.ChatLogRoot), [ui = &screen_.Ui(), &chat](std::string line) {
        ui->Post([&chat, line = std::move(line)](uiterm::Ui&) { chat.Log(line); });
      });
  chat.setLog(chatLog_.get(), session_.Address());
}

// Runs before any member is destroyed, and after Run it is a second call, so Shutdown must
// tolerate repetition.
Tolvan::~Tolvan() { session_.Shutdown(); }

void Tolvan::Run(uiterm::CommandQueue* commands) {
  screen_.Ui().Run(commands);
  session_.Shutdown();
}

}  // namespace tolvan
