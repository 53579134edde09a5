#include "tolvan/screen/talk.h"

#include "config/user_config.h"
#include "quorleopenal/stream.h"
#include "tolvan/io/notify.h"
#include "tolvan/screen/status.h"
#include "tolvan/screen/talk_rules.h"
#include "tolvan/session/session.h"
#include "tolvan/text/lines.h"

namespace tolvan {

namespace {
constexpr float kMicVolumeStep = 0.1f;
}  // namespace

void Talk::notify(std::string event, std::string what) {
  if (notifier_) notifier_->Notify(Notification{std::move(event), "me", std::move(what)});
}

void Talk::setTransmit(uiterm::Ui&, int mode) {
  const auto& stream = session_.Stream();
  // Connected without a stream does not happen (the session makes the
  // stream before it counts as connected); should it, there is nothing to
  // capture into, which is the same as being disconnected.
  const TransmitStep step = DecideTransmit(mode, Tx, session_.Connected() && stream);
  switch (step.action) {
    case TransmitAction::None:
      return;
    case TransmitAction::Stop:
      notify(std::string(step.event), "");
      Tx = false;
      status_.UpdateGeneralStatus(step.status, step.notice);
      // The only failure is a capture that ended on its own, which stopped
      // transmitting already.
      if (stream) (void)stream->StopSource();
      return;
    case TransmitAction::Refuse:
      notify(std::string(step.event), std::string(step.status));
      status_.UpdateGeneralStatus(step.status, step.notice);
      return;
    case TransmitAction::Start:
      break;
  }
  // Set whether the capture starts or not: the next press releases.
  Tx = true;
  if (auto started = stream->StartSource(userConfig_.GetInputDevice()); !started) {
    const std::string text = started.error().Message();
    notify("error", text);
    status_.UpdateGeneralStatus(text, true);
    return;
  }
  notify(std::string(step.event), "");
  status_.UpdateGeneralStatus(step.status, step.notice);
}

void Talk::connectionLost() {
  if (!Tx) return;
  Tx = false;
  status_.UpdateGeneralStatus(kIdleStatus, false);
}

void Talk::OnVoiceToggle(uiterm::Ui& ui, uiterm::Key) { setTransmit(ui, 2); }
void Talk::CommandMicUp(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 1); }
void Talk::CommandMicDown(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 0); }
void Talk::CommandTalk(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 2); }

void Talk::changeMicVolume(float step) {
  float level;
  if (const auto& stream = session_.Stream()) {
    stream->SetMicVolume(step, true);
    level = stream->GetMicVolume();
  } else {
    // Between connections the stored level changes, and the next stream
    // starts at it.
    level = NextMicVolume(userConfig_.GetMicVolume(), step);
  }
  userConfig_.SetMicVolume(level);
  // The colours keep telling whether push-to-talk is engaged.
  status_.UpdateGeneralStatus(MicVolumeText(level), Tx);
}

std::string Talk::MicVolumeText(float level) { return tolvan::MicVolumeText(MicVolumePercent(level)); }

void Talk::applyMicVolume() {
  if (const auto& stream = session_.Stream())
    stream->SetMicVolume(usableMicVolume(userConfig_.GetMicVolume()), false);
}

void Talk::addMicVolumeListeners(uiterm::Ui& ui, const config::Hotkeys& keys) {
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandMicVolUp(u, t); }, "micvolup");
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandMicVolDown(u, t); },
                        "micvoldown");
  if (keys.MicVolumeUp)
    ui.AddKeyListener([this](uiterm::Ui& u, uiterm::Key k) { OnMicVolumeUp(u, k); }, keys.MicVolumeUp);
  if (keys.MicVolumeDown)
    ui.AddKeyListener([this](uiterm::Ui& u, uiterm::Key k) { OnMicVolumeDown(u, k); }, keys.MicVolumeDown);
}

void Talk::OnMicVolumeUp(uiterm::Ui&, uiterm::Key) { changeMicVolume(kMicVolumeStep); }
void Talk::OnMicVolumeDown(uiterm::Ui&, uiterm::Key) { changeMicVolume(-kMicVolumeStep); }
void Talk::CommandMicVolUp(uiterm::Ui&, const std::string&) { changeMicVolume(kMicVolumeStep); }
void Talk::CommandMicVolDown(uiterm::Ui&, const std::string&) { changeMicVolume(-kMicVolumeStep); }

}  // namespace tolvan
