/*
 * Maps a transmit request and the present state to one step, and keeps microphone levels within
 * 0..1. Nothing here holds state, so the caller carries out each result.
 */
#include "tolvan/screen/talk_rules.h"

#include <algorithm>
#include <cmath>

#include "tolvan/text/lines.h"

namespace tolvan {

TransmitStep DecideTransmit(int mode, bool transmitting, bool canCapture) {
  // Mode 2 never matches here, so it goes on to stop, refuse or start.
  if ((transmitting && mode == 1) || (!transmitting && mode == 0))
    return {TransmitAction::None, "", "", false};
  // Tested before canCapture, so a transmission can be stopped even without a stream.
  if (transmitting) return {TransmitAction::Stop, "micdown", kIdleStatus, false};
  if (!canCapture) return {TransmitAction::Refuse, "error", kNoTxWhileDisconnected, true};
  return {TransmitAction::Start, "micup", kTxStatus, true};
}

config::TransmitMode NextTransmitMode(config::TransmitMode m) {
  using enum config::TransmitMode;
  switch (m) {
    case PushToTalk:
      return VoiceActivation;
    case VoiceActivation:
      return Continuous;
    case Continuous:
      break;
  }
  return PushToTalk;
}

bool CapturesWithoutKey(config::TransmitMode m) { return m != config::TransmitMode::PushToTalk; }

quorleopenal::CaptureSettings CaptureSettingsOf(const config::Transmission& t) {
  quorleopenal::CaptureSettings s;
  s.noiseSuppression = t.NoiseSuppression;
  s.automaticGain = t.AutomaticGain;
  s.gainTargetDbfs = t.GainTarget;
  s.voiceDetection = t.VoiceDetection;
  s.thresholdDbfs = t.Threshold;
  s.hold = std::chrono::milliseconds(t.HoldMs);
  return s;
}

float usableMicVolume(float v) {
  // Comparisons with NaN are false, so std::clamp could not bring it into range.
  if (std::isnan(v)) return 1.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// Clamped before the step too: a stored 3.0 stepped by -0.1 gives 0.9, not 1.0.
float NextMicVolume(float stored, float step) { return usableMicVolume(usableMicVolume(stored) + step); }

long MicVolumePercent(float level) { return std::lround(usableMicVolume(level) * 100.0f); }

}  // namespace tolvan
