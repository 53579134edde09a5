#include "tolvan/screen/talk.h"

#include "config/user_config.h"
#include "quorleopenal/stream.h"
#include "tolvan/io/notify.h"
#include "tolvan/screen/status.h"
#include "tolvan/screen/talk_rules.h"
#include "tolvan/session/session.h"
#include "tolvan/text/commands.h"
#include "tolvan/text/lines.h"

namespace tolvan {

Talk::Talk(Session& session, config::Config& userConfig, NotifyRunner* notifier, StatusLine& status,
           Post post)
    : session_(session),
      userConfig_(userConfig),
      notifier_(notifier),
      status_(status),
      post_(std::move(post)),
      transmission_(userConfig.GetTransmission()),
      mode_(transmission_.Mode) {}

void Talk::notify(std::string event, std::string what) {
  if (notifier_) notifier_->Notify(Notification{std::move(event), "me", std::move(what)});
}

void Talk::setTransmit(uiterm::Ui&, int mode) {
  if (mode_ != config::TransmitMode::PushToTalk) {
    status_.UpdateGeneralStatus(NoPushToTalkText(config::TransmitModeName(mode_)), sending_);
    return;
  }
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
      session_.SetOwnTalking(false);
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
  if (session_.SelfMuted()) {
    notify("error", std::string(kNoTxWhileMuted));
    status_.UpdateGeneralStatus(kNoTxWhileMuted, true);
    return;
  }
  // Set whether the capture starts or not: the next press releases.
  Tx = true;
  session_.SetOwnTalking(true);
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
  if (modeCapture_) {
    // The stream's end ended the capture; what it still tells is ignored.
    modeCapture_ = false;
    if (sending_) session_.SetOwnTalking(false);
    sending_ = false;
    ++generation_;
    meter_.clear();
    showSelfState();
  }
  if (!Tx) return;
  Tx = false;
  showSelfState();
}

void Talk::streamReady() {
  applyMicVolume();
  const auto& stream = session_.Stream();
  if (!stream) return;
  stream->SetCaptureSettings(CaptureSettingsOf(transmission_));
  modeCapture_ = false;
  sending_ = false;
  startModeCapture();
}

void Talk::startModeCapture() {
  const auto& stream = session_.Stream();
  // Muted (or deafened), the microphone is not captured at all.
  if (!CapturesWithoutKey(mode_) || !stream || modeCapture_ || session_.SelfMuted()) return;
  const bool voice = mode_ == config::TransmitMode::VoiceActivation;
  const uint64_t generation = ++generation_;
  quorleopenal::CaptureObserver observer;
  if (voice) {
    observer.onSending = [post = post_, this, generation](bool on) {
      post([this, generation, on] { voiceSending(generation, on); });
    };
    if (transmission_.Meter)
      observer.onLevel = [post = post_, this, generation](float dbfs) {
        post([this, generation, dbfs] { inputLevel(generation, dbfs); });
      };
  }
  stream->SetCaptureObserver(std::move(observer));
  auto started = stream->StartSource(
      userConfig_.GetInputDevice(), voice ? quorleopenal::Transmit::OnVoice : quorleopenal::Transmit::Always);
  if (!started) {
    const std::string text = started.error().Message();
    notify("error", text);
    status_.UpdateGeneralStatus(text, true);
    return;
  }
  modeCapture_ = true;
  meter_.clear();
  // Continuous sending is heard from now on; voice activation once it hears
  // speech.
  if (!voice) {
    sending_ = true;
    session_.SetOwnTalking(true);
    notify("micup", "");
  }
  showSelfState();
}

void Talk::stopModeCapture() {
  if (!modeCapture_) return;
  modeCapture_ = false;
  ++generation_;
  meter_.clear();
  if (const auto& stream = session_.Stream()) (void)stream->StopSource();
  if (sending_) {
    sending_ = false;
    session_.SetOwnTalking(false);
    notify("micdown", "");
  }
}

void Talk::setMode(config::TransmitMode mode) {
  if (mode == mode_) {
    if (Tx)
      status_.UpdateGeneralStatus(kTxStatus, true);
    else
      showSelfState();
    return;
  }
  endTransmission();
  mode_ = mode;
  // Without a stream the capture starts with the next connection's; muted,
  // with the unmute.
  startModeCapture();
  if (!modeCapture_) showSelfState();
}

void Talk::voiceSending(uint64_t generation, bool on) {
  if (generation != generation_ || !modeCapture_ || on == sending_) return;
  sending_ = on;
  session_.SetOwnTalking(on);
  notify(on ? "micup" : "micdown", "");
  showSelfState();
}

void Talk::inputLevel(uint64_t generation, float dbfs) {
  if (generation != generation_ || !modeCapture_) return;
  std::string meter = InputMeter(dbfs, transmission_.Threshold);
  if (meter == meter_) return;
  meter_ = std::move(meter);
  showSelfState();
}

void Talk::OnToggleMode(uiterm::Ui&, uiterm::Key) { setMode(NextTransmitMode(mode_)); }

void Talk::showSelfState() {
  if (session_.SelfDeafened())
    status_.UpdateGeneralStatus(kDeafStatus, true);
  else if (session_.SelfMuted())
    status_.UpdateGeneralStatus(kMutedStatus, true);
  else if (CapturesWithoutKey(mode_))
    status_.UpdateGeneralStatus(VoiceStatusText(mode_ == config::TransmitMode::Continuous, sending_, meter_),
                                sending_);
  else
    status_.UpdateGeneralStatus(kIdleStatus, false);
}

void Talk::endTransmission() {
  // Muted, the microphone is not captured at all.
  stopModeCapture();
  if (!Tx) return;
  notify("micdown", "");
  Tx = false;
  session_.SetOwnTalking(false);
  // As a release does: the only failure is a capture that ended on its own.
  if (const auto& stream = session_.Stream()) (void)stream->StopSource();
}

void Talk::setMute(int mode) {
  const bool was = session_.SelfMuted();
  const bool want = mode == 2 ? !was : mode == 1;
  if (want) endTransmission();
  const bool wasDeaf = session_.SelfDeafened();
  session_.SetSelfMuted(want);
  if (wasDeaf && !session_.SelfDeafened()) notify("undeafen", "");
  if (session_.SelfMuted() != was) notify(session_.SelfMuted() ? "mute" : "unmute", "");
  // Unmuted, voice activation or continuous sending capture again.
  startModeCapture();
  showSelfState();
}

void Talk::setDeaf(int mode) {
  const bool was = session_.SelfDeafened();
  const bool want = mode == 2 ? !was : mode == 1;
  if (want == was) {
    showSelfState();
    return;
  }
  const bool wasMuted = session_.SelfMuted();
  if (want) endTransmission();
  session_.SetSelfDeafened(want);
  notify(want ? "deafen" : "undeafen", "");
  if (!want && wasMuted && !session_.SelfMuted()) notify("unmute", "");
  startModeCapture();
  showSelfState();
}

void Talk::OnMuteToggle(uiterm::Ui&, uiterm::Key) { setMute(2); }
void Talk::OnDeafenToggle(uiterm::Ui&, uiterm::Key) { setDeaf(2); }

void Talk::OnVoiceToggle(uiterm::Ui& ui, uiterm::Key) { setTransmit(ui, 2); }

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
  if (keys.MicVolumeUp)
    ui.AddKeyListener([this](uiterm::Ui& u, uiterm::Key k) { OnMicVolumeUp(u, k); }, keys.MicVolumeUp);
  if (keys.MicVolumeDown)
    ui.AddKeyListener([this](uiterm::Ui& u, uiterm::Key k) { OnMicVolumeDown(u, k); }, keys.MicVolumeDown);
}

void Talk::OnMicVolumeUp(uiterm::Ui&, uiterm::Key) { changeMicVolume(kMicVolumeStep); }
void Talk::OnMicVolumeDown(uiterm::Ui&, uiterm::Key) { changeMicVolume(-kMicVolumeStep); }

}  // namespace tolvan
