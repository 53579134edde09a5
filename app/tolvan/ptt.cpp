// Push-to-talk and the microphone level.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quorleopenal/stream.h"
#include "tolvan/tolvan.h"

namespace tolvan {

namespace {

constexpr char kNoTxWhileDisconnected[] = "no tx while disconnected";
constexpr float kMicVolumeStep = 0.1f;

// A level from the file as the stream can use it: NaN (which ".nan" in the
// file gives) would make every captured sample NaN, so it counts as the
// default; the rest is kept to 0..1.
float usableMicVolume(float v) {
  if (std::isnan(v)) return 1.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

void Tolvan::setTransmit(uiterm::Ui&, int mode) {
  if (Tx && mode == 1) return;
  if (!Tx && mode == 0) return;
  if (Tx) {
    Notify("micdown", "me", "");
    Tx = false;
    UpdateGeneralStatus(" Idle ", false);
    if (Stream) (void)Stream->StopSource();
    return;
  }
  // Connected without a stream does not happen (the session makes the
  // stream before it sets Connected); should it, there is nothing to
  // capture into, which is the same as being disconnected.
  if (!Connected || !Stream) {
    Notify("error", "me", kNoTxWhileDisconnected);
    UpdateGeneralStatus(kNoTxWhileDisconnected, true);
    return;
  }
  Tx = true;
  if (auto started = Stream->StartSource(UserConfig->GetInputDevice()); !started) {
    const std::string text = started.error().Message();
    Notify("error", "me", text);
    UpdateGeneralStatus(text, true);
    return;
  }
  Notify("micup", "me", "");
  UpdateGeneralStatus(" Tx  ", true);
}

void Tolvan::OnVoiceToggle(uiterm::Ui& ui, uiterm::Key) { setTransmit(ui, 2); }
void Tolvan::CommandMicUp(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 1); }
void Tolvan::CommandMicDown(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 0); }
void Tolvan::CommandTalk(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 2); }

void Tolvan::changeMicVolume(float step) {
  float level;
  if (Stream) {
    Stream->SetMicVolume(step, true);
    level = Stream->GetMicVolume();
  } else {
    // Between connections the stored level changes, and the next stream
    // starts at it.
    level = usableMicVolume(usableMicVolume(UserConfig->GetMicVolume()) + step);
  }
  UserConfig->SetMicVolume(level);
  // The colours keep telling whether push-to-talk is engaged.
  UpdateGeneralStatus(MicVolumeText(level), Tx);
}

std::string Tolvan::MicVolumeText(float level) {
  return fmt::format(" Mic {}% ", std::lround(usableMicVolume(level) * 100.0f));
}

void Tolvan::applyMicVolume() {
  if (Stream) Stream->SetMicVolume(usableMicVolume(UserConfig->GetMicVolume()), false);
}

void Tolvan::addMicVolumeListeners(uiterm::Ui& ui) {
  auto self = this;
  ui.AddCommandListener([self](uiterm::Ui& u, const std::string& t) { self->CommandMicVolUp(u, t); },
                        "micvolup");
  ui.AddCommandListener([self](uiterm::Ui& u, const std::string& t) { self->CommandMicVolDown(u, t); },
                        "micvoldown");
  if (Hotkeys->MicVolumeUp)
    ui.AddKeyListener([self](uiterm::Ui& u, uiterm::Key k) { self->OnMicVolumeUp(u, k); },
                      Hotkeys->MicVolumeUp);
  if (Hotkeys->MicVolumeDown)
    ui.AddKeyListener([self](uiterm::Ui& u, uiterm::Key k) { self->OnMicVolumeDown(u, k); },
                      Hotkeys->MicVolumeDown);
}

void Tolvan::OnMicVolumeUp(uiterm::Ui&, uiterm::Key) { changeMicVolume(kMicVolumeStep); }
void Tolvan::OnMicVolumeDown(uiterm::Ui&, uiterm::Key) { changeMicVolume(-kMicVolumeStep); }
void Tolvan::CommandMicVolUp(uiterm::Ui&, const std::string&) { changeMicVolume(kMicVolumeStep); }
void Tolvan::CommandMicVolDown(uiterm::Ui&, const std::string&) { changeMicVolume(-kMicVolumeStep); }

}  // namespace tolvan
