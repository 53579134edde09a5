#pragma once
// Push-to-talk's state table and the microphone level's steps: pure.

#include <string_view>

#include "config/transmission_config.h"
#include "quorleopenal/capture.h"

namespace tolvan {

// What a push-to-talk request (mode 1: engage, 0: release, 2: the other of
// the two) does from the state now: transmitting or not, and whether there
// is a connection with a stream to capture into.
enum class TransmitAction { None, Stop, Refuse, Start };
struct TransmitStep {
  TransmitAction action;
  // The notification event ("" for none) and the status line's text and
  // kind; for Start they are those of a capture that started (a capture
  // that cannot start shows its error instead).
  std::string_view event;
  std::string_view status;
  bool notice;
  bool operator==(const TransmitStep&) const = default;
};
TransmitStep DecideTransmit(int mode, bool transmitting, bool canCapture);

// The mode after this one, for the mode key: push-to-talk, voice
// activation, continuous, and round again.
config::TransmitMode NextTransmitMode(config::TransmitMode m);
// Voice activation and continuous sending capture without a key.
bool CapturesWithoutKey(config::TransmitMode m);
// The pipeline the configuration asks for.
quorleopenal::CaptureSettings CaptureSettingsOf(const config::Transmission& t);

// A level from the file as the stream can use it: NaN (which ".nan" in the
// file gives) counts as the default, the rest is kept to 0..1.
float usableMicVolume(float v);
// The stored level after one step while no stream holds the level.
float NextMicVolume(float stored, float step);
// The level as the status line shows it, in percent.
long MicVolumePercent(float level);

}  // namespace tolvan
