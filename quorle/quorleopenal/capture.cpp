#include "quorleopenal/capture.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace quorleopenal {
namespace {

// speexdsp's automatic gain aims at a loudness of its own (a weighted
// spectral measure), not at an RMS level. For speech that loudness sits
// about this far above the RMS level (measured over the targets allowed
// below), so the RMS target is raised by it before it is handed over.
// speexdsp takes no loudness above full scale, which puts the highest RMS
// target at about -18 dBFS; below -30 the two no longer move together.
constexpr float kSpeexLoudnessAboveRmsDb = 17.5f;

struct preprocessorDeleter {
  void operator()(SpeexPreprocessState* s) const { speex_preprocess_state_destroy(s); }
};
using preprocessorPtr = std::unique_ptr<SpeexPreprocessState, preprocessorDeleter>;

}  // namespace

float LevelDbfs(std::span<const int16_t> samples) {
  if (samples.empty()) return kSilenceDbfs;
  double energy = 0;
  for (const int16_t s : samples) energy += static_cast<double>(s) * s;
  const double mean = energy / static_cast<double>(samples.size()) / (32768.0 * 32768.0);
  if (mean <= 0) return kSilenceDbfs;
  return std::max(kSilenceDbfs, static_cast<float>(10.0 * std::log10(mean)));
}

bool SpeechDetector::Next(float capturedDbfs, float processedDbfs, std::optional<int> probability,
                          bool speaking) {
  // The decision is taken against the floor as it was before this block,
  // or a single loud block would be its own floor.
  const float before = floor_.value_or(capturedDbfs);
  floor_ = floor_ ? std::min(capturedDbfs, *floor_ + kFloorRiseDb) : capturedDbfs;
  if (processedDbfs < threshold_) return false;
  if (capturedDbfs < before + kAboveFloorDb) return false;
  if (probability) return *probability >= (speaking ? kContinueProbability : kStartProbability);
  return true;
}

VoiceGate::Step VoiceGate::Next(bool speech) {
  if (!sending_) {
    if (!speech) return Step::Keep;
    sending_ = true;
    left_ = hold_;
    return Step::Start;
  }
  if (speech) {
    left_ = hold_;
    return Step::Send;
  }
  if (--left_ > 0) return Step::Send;
  sending_ = false;
  return Step::SendLast;
}

int HoldFrames(std::chrono::milliseconds hold, int frameSamples) {
  if (frameSamples <= 0 || hold.count() <= 0) return 1;
  const int64_t samples = hold.count() * quorle::AudioSampleRate / 1000;
  const int64_t frames = (samples + frameSamples - 1) / frameSamples;
  return static_cast<int>(std::clamp<int64_t>(frames, 1, 1 << 20));
}

struct CapturePipeline::State {
  preprocessorPtr speex;
  // speexdsp processes in place; with neither of its stages on, the
  // probability is taken from a copy so that the frame passes unchanged.
  std::array<int16_t, kBlockSamples> scratch{};
};

CapturePipeline::CapturePipeline(const CaptureSettings& s)
    : settings_(s), state_(std::make_unique<State>()), detector_(s.thresholdDbfs) {}

CapturePipeline::~CapturePipeline() = default;

quorle::Result<std::unique_ptr<CapturePipeline>> CapturePipeline::New(const CaptureSettings& s) {
  std::unique_ptr<CapturePipeline> p(new CapturePipeline(s));
  if (!s.noiseSuppression && !s.automaticGain && !s.voiceDetection) return p;
  p->state_->speex.reset(speex_preprocess_state_init(kBlockSamples, quorle::AudioSampleRate));
  if (!p->state_->speex) return quorle::Fail(ErrPreprocessor);
  SpeexPreprocessState* st = p->state_->speex.get();
  // speexdsp's own voice detector is left off: it writes a warning to
  // standard error (on a full-screen program's terminal) and is a stand-in
  // in this version; its speech probability is there without it.
  int on = s.noiseSuppression ? 1 : 0;
  int suppress = std::min(s.noiseSuppressionDb, 0);
  int agc = s.automaticGain ? 1 : 0;
  int off = 0;
  int maxGain = std::max(s.maxGainDb, 0);
  float target = std::pow(10.0f, (std::clamp(s.gainTargetDbfs, kMinGainTargetDbfs, kMaxGainTargetDbfs) +
                                  kSpeexLoudnessAboveRmsDb) /
                                     20.0f) *
                 32768.0f;
  const bool ok = speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on) == 0 &&
                  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress) == 0 &&
                  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &agc) == 0 &&
                  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &target) == 0 &&
                  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain) == 0 &&
                  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off) == 0;
  if (!ok) return quorle::Fail(ErrPreprocessor);
  return p;
}

CapturePipeline::Result CapturePipeline::Process(std::span<int16_t> frame, bool speaking) {
  Result r;
  SpeexPreprocessState* st = state_->speex.get();
  const bool changes = settings_.noiseSuppression || settings_.automaticGain;
  for (size_t at = 0; at + kBlockSamples <= frame.size(); at += kBlockSamples) {
    const std::span<int16_t> block = frame.subspan(at, kBlockSamples);
    const float captured = LevelDbfs(block);
    std::optional<int> probability;
    if (st != nullptr) {
      std::span<int16_t> work = block;
      if (!changes) {
        std::copy(block.begin(), block.end(), state_->scratch.begin());
        work = state_->scratch;
      }
      (void)speex_preprocess_run(st, work.data());
      if (settings_.voiceDetection) {
        int p = 0;
        speex_preprocess_ctl(st, SPEEX_PREPROCESS_GET_PROB, &p);
        probability = p;
      }
    }
    const float level = LevelDbfs(block);
    r.levelDbfs = std::max(r.levelDbfs, level);
    // Every block goes through the detector, so that its floor follows.
    if (detector_.Next(captured, level, probability, speaking || r.speech)) r.speech = true;
  }
  return r;
}

}  // namespace quorleopenal
