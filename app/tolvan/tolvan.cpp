/*
 * Builds the application record, runs its UI loop and keeps the outcome for the exit step. Run
 * shuts the session down once the loop ends, so the destructor's second Shutdown returns at once.
 * exitWithError ends nothing itself: it closes the screen and stores the status and message that
 * start-up reads after Run.
 */
#include "tolvan/tolvan.h"

#include "quorleopenal/stream.h"
#include "tolvan/session.h"

namespace tolvan {

std::shared_ptr<Tolvan> Tolvan::New(Setup setup, uiterm::Screen& screen) {
  return std::shared_ptr<Tolvan>(new Tolvan(std::move(setup), screen));
}

// Members initialise in declaration order, so UserConfig is already set when Hotkeys is taken from
// it.
Tolvan::Tolvan(Setup setup, uiterm::Screen& screen)
    : Config(std::move(setup.Config)),
      UserConfig(std::move(setup.UserConfig)),
      Hotkeys(&UserConfig->GetHotkeys()),
      Address(std::move(setup.Address)),
      TLSConfig(std::move(setup.TLSConfig)),
      Ui(std::make_unique<uiterm::Ui>(this, screen)),
      Notifier(std::move(setup.Notifier)),
      Limits(setup.Limits),
      session(std::make_unique<Session>(*this)) {}

Tolvan::~Tolvan() {
  if (session) session->Shutdown();
}

void Tolvan::Run(uiterm::CommandQueue* commands) {
  Ui->Run(commands);
  session->Shutdown();
}

void Tolvan::Notify(std::string event, std::string who, std::string what) {
  if (Notifier) Notifier->Notify(Notification{std::move(event), std::move(who), std::move(what)});
}

void Tolvan::Log(const std::string& text) { AddOutputMessage(nullptr, text); }

void Tolvan::exitWithError(const std::string& message) {
  Ui->Close();
  exitStatus = 1;
  exitMessage = message;
}

}  // namespace tolvan
