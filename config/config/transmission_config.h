#pragma once
// The "transmission" setting: how the microphone is sent (push-to-talk,
// voice activation, continuous) and what is done to it first. A file
// without the setting means push-to-talk with the defaults below, and the
// setting is written back only when the file had it.

#include <optional>
#include <string_view>

namespace config {

enum class TransmitMode { PushToTalk, VoiceActivation, Continuous };

// "ptt", "vad", "continuous": the file's and the FIFO command's words.
std::string_view TransmitModeName(TransmitMode m);
std::optional<TransmitMode> ParseTransmitMode(std::string_view word);

struct Transmission {
  TransmitMode Mode = TransmitMode::PushToTalk;
  bool NoiseSuppression = true;
  bool AutomaticGain = true;
  // The level (dBFS, -30 to -18) the automatic gain brings speech to.
  float GainTarget = -20.0f;
  // The preprocessor's speech probability takes part in voice activation;
  // without it the level alone decides.
  bool VoiceDetection = true;
  // Voice activation's sensitivity: the level (dBFS) below which nothing
  // counts as speech.
  float Threshold = -45.0f;
  // How long voice activation keeps sending after speech, in milliseconds.
  int HoldMs = 300;
  // An input-level meter on the status line in voice activation.
  bool Meter = true;

  bool operator==(const Transmission&) const = default;
};

inline constexpr int kMaxHoldMs = 10000;

}  // namespace config
