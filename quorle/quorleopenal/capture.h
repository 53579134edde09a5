#pragma once
// What happens to a microphone frame before the encoder: noise suppression
// and automatic gain (speexdsp's preprocessor), the input level, whether the
// frame is speech, and, for voice activation, the gate that turns those
// decisions into transmissions with a pre-roll and a hold time.
//
// Everything works on 10 ms blocks at 48 kHz; a longer frame is processed
// as several blocks. None of it touches a device: the stream's capture task
// feeds it, and the tests and the benchmark feed it samples directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quorle/audio.h"
#include "quorle/error.h"

namespace quorleopenal {

inline constexpr quorle::Sentinel ErrPreprocessor{"quorleopenal: cannot set up the audio preprocessor"};

// Samples in one block of the pipeline: 10 ms at 48 kHz.
inline constexpr int kBlockSamples = quorle::AudioSampleRate / 100;
// What the level of digital silence reads as.
inline constexpr float kSilenceDbfs = -100.0f;

inline constexpr float kMinGainTargetDbfs = -30.0f;
inline constexpr float kMaxGainTargetDbfs = -18.0f;

// Each stage can be turned off on its own; all are off unless asked for,
// so that frames pass as they were captured. Levels are RMS in dB relative
// to full scale (a full-scale square wave is 0 dBFS, a full-scale sine -3).
struct CaptureSettings {
  bool noiseSuppression = false;
  // How far noise is pushed down, in dB (negative).
  int noiseSuppressionDb = -30;
  bool automaticGain = false;
  // The level speech is brought to, kept to the range below.
  float gainTargetDbfs = -20.0f;
  // The most gain the automatic gain may apply, in dB.
  int maxGainDb = 30;
  // The preprocessor's speech probability takes part in the speech
  // decision; without it a frame is speech by its level alone.
  bool voiceDetection = false;
  // The sensitivity of voice activation: a frame quieter than this (after
  // the stages above) is never speech.
  float thresholdDbfs = -45.0f;
  // How long voice activation keeps sending after the last speech frame.
  std::chrono::milliseconds hold{300};
  // Frames sent from before the first speech frame, so that the start of a
  // word is not lost to the detection.
  int preRollFrames = 2;

  bool operator==(const CaptureSettings&) const = default;
};

// The RMS level of samples in dBFS, kSilenceDbfs for silence or nothing.
float LevelDbfs(std::span<const int16_t> samples);

// The speech decision for one block, from its level as captured, its level
// after processing and the preprocessor's speech probability (0..100;
// nullopt when it was not asked). A block is speech when it reaches the
// threshold after processing, stands out from the noise floor as captured
// (the quietest recent level, which rises slowly), and, with a probability,
// is likely enough speech: a higher bar to start than to go on. Steady
// noise sits at its own floor and so never counts, from the very first
// block, before the preprocessor has learnt it; the floor is taken before
// processing because suppressed noise flickers.
class SpeechDetector {
 public:
  explicit SpeechDetector(float thresholdDbfs) : threshold_(thresholdDbfs) {}
  bool Next(float capturedDbfs, float processedDbfs, std::optional<int> probability, bool speaking);

  // How far above the floor a speech block must be.
  static constexpr float kAboveFloorDb = 9.0f;
  // How fast the floor rises when nothing is quieter, per block (5 dB/s).
  static constexpr float kFloorRiseDb = 0.05f;
  static constexpr int kStartProbability = 75;
  static constexpr int kContinueProbability = 40;

 private:
  float threshold_;
  std::optional<float> floor_;
};

// Voice activation's decisions, frame by frame, from whether each frame is
// speech. A transmission starts at a speech frame (the caller sends the
// frames it kept for the pre-roll first), goes on while speech goes on, and
// after the last speech frame sends holdFrames more, the last of which ends
// it (its terminator). holdFrames below 1 count as 1.
class VoiceGate {
 public:
  enum class Step {
    Keep,     // not sending: keep the frame for a pre-roll
    Start,    // send the pre-roll, then this frame
    Send,     // send this frame
    SendLast  // send this frame and end the transmission
  };
  explicit VoiceGate(int holdFrames) : hold_(holdFrames < 1 ? 1 : holdFrames) {}
  Step Next(bool speech);
  bool Sending() const { return sending_; }

 private:
  int hold_;
  int left_ = 0;
  bool sending_ = false;
};

// Frames of the given length in a hold time, rounded up.
int HoldFrames(std::chrono::milliseconds hold, int frameSamples);

// The stages of CaptureSettings over one frame. Owned by one thread at a
// time (the capture task that runs it).
class CapturePipeline {
 public:
  struct Result {
    bool speech = false;
    float levelDbfs = kSilenceDbfs;  // after processing, the loudest block
  };

  static quorle::Result<std::unique_ptr<CapturePipeline>> New(const CaptureSettings& s);
  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;
  ~CapturePipeline();

  const CaptureSettings& Settings() const { return settings_; }
  // Processes the frame in place, block by block (a tail shorter than a
  // block passes unprocessed), and tells whether any block was speech.
  // speaking is whether a transmission is open (the lower bar applies).
  Result Process(std::span<int16_t> frame, bool speaking);

 private:
  struct State;
  explicit CapturePipeline(const CaptureSettings& s);
  CaptureSettings settings_;
  std::unique_ptr<State> state_;
  SpeechDetector detector_;
};

}  // namespace quorleopenal
