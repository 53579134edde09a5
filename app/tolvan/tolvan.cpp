#include "tolvan/tolvan.h"

namespace tolvan {

std::shared_ptr<Tolvan> Tolvan::New(Setup setup, uiterm::Screen& screen) {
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
          screen_) {}

Tolvan::~Tolvan() { session_.Shutdown(); }

void Tolvan::Run(uiterm::CommandQueue* commands) {
  screen_.Ui().Run(commands);
  session_.Shutdown();
}

}  // namespace tolvan
