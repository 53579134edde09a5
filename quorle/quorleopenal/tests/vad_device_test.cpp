// Voice activation, noise suppression and continuous sending through the
// real capture device (the ALSA test microphone under OpenAL Soft) into a client
// whose far end records the voice frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "capture_rig.h"
#include "opus/codec.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/signals.h"
#include "testing/tone.h"

namespace quorleopenal {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FarEnd;
using testing::HeadlessAudio;
using testing::Rig;
using testing::VoiceFrame;
namespace sig = quorleopenal::testing;

constexpr int kBlock = 480;

// The frames received, one list per transmission (each ends at its
// terminator; a last one without is kept as it is).
std::vector<std::vector<VoiceFrame>> transmissions(const std::vector<VoiceFrame>& frames) {
  std::vector<std::vector<VoiceFrame>> out;
  bool open = false;
  for (const auto& f : frames) {
    if (!open) out.emplace_back();
    out.back().push_back(f);
    open = !f.final;
  }
  return out;
}

// A transmission decoded, mixed down to mono.
std::vector<int16_t> decode(const std::vector<VoiceFrame>& tx) {
  auto dec = quorle::getAudioCodec(quorle::audioCodecIDOpus)->NewDecoder();
  std::vector<int16_t> mono;
  for (const auto& f : tx) {
    auto pcm = dec->Decode(f.payload, quorle::AudioMaximumFrameSize);
    if (!pcm) continue;
    for (size_t i = 0; i + 1 < pcm->size(); i += 2)
      mono.push_back(static_cast<int16_t>((static_cast<int32_t>((*pcm)[i]) + (*pcm)[i + 1]) / 2));
  }
  return mono;
}

// Where a run of block levels sits in the captured signal's: the offset
// (in blocks, from `from` on) where the two envelopes differ least, levels taken between
// -60 and 0 dBFS. Opus delays by less than a block.
size_t alignment(const std::vector<double>& sent, const std::vector<double>& captured, size_t from = 0) {
  auto clip = [](double v) { return std::clamp(v, -60.0, 0.0); };
  size_t best = from;
  double bestCost = 1e300;
  for (size_t k = from; k + sent.size() <= captured.size(); ++k) {
    double cost = 0;
    for (size_t j = 0; j < sent.size() && cost < bestCost; ++j)
      cost += std::abs(clip(sent[j]) - clip(captured[k + j]));
    if (cost < bestCost) {
      bestCost = cost;
      best = k;
    }
  }
  return best;
}

// The stream of a rig that sends Opus, reading the signal from the start,
// and the far end of its connection.
struct Capture {
  Rig rig;
  std::shared_ptr<Stream> stream;
  std::optional<FarEnd> far;
  std::atomic<int> ticks{0};
  std::atomic<int> starts{0}, ends{0}, levels{0};

  explicit Capture(const std::vector<int16_t>& signal, const CaptureSettings& settings) {
    HeadlessAudio::Setup().SetCapture(signal);
    EXPECT_TRUE(rig.withOpus());
    auto s = Stream::New(rig.client, "", "", false);
    EXPECT_TRUE(s.has_value());
    if (!s) return;
    stream = *s;
    stream->setProbe(Probe{[this](Probe::Clock::time_point) { ticks.fetch_add(1); }, {}});
    stream->SetCaptureSettings(settings);
    stream->SetCaptureObserver(CaptureObserver{[this](bool on) { (on ? starts : ends).fetch_add(1); },
                                               [this](float) { levels.fetch_add(1); }});
    far.emplace(rig);
  }
  ~Capture() {
    if (stream) stream->Destroy();
  }
  // Captures until the whole signal has been read, then stops; then waits
  // for the terminators of the transmissions that should have been sent.
  void run(Transmit how, size_t samples, size_t terminators) {
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->StartSource("", how).has_value());
    const int blocks = static_cast<int>(samples / kBlock);
    // Real time: the capture reads a frame a period; generous for the
    // sanitizers.
    ASSERT_TRUE(eventually([&] { return ticks.load() >= blocks; }, 60s));
    ASSERT_TRUE(stream->StopSource().has_value());
    ASSERT_TRUE(eventually([&] { return far->Terminators() >= terminators; }));
  }
};

CaptureSettings voiceSettings() {
  CaptureSettings s;
  s.noiseSuppression = true;
  s.voiceDetection = true;
  s.thresholdDbfs = -45;
  s.hold = 300ms;
  s.preRollFrames = 2;
  return s;
}

// Every utterance of the signal (a run of blocks above -50 dBFS, apart from
// the next by more than the hold) is one transmission that starts at or
// just before its first loud block, ends the hold after its last, and has
// exactly one terminator, on its last frame.
void expectUtterances(const std::vector<int16_t>& signal, const std::vector<VoiceFrame>& frames,
                      size_t want) {
  const auto captured = sig::BlockLevels(signal);
  struct Utterance {
    size_t first, last;
  };
  std::vector<Utterance> utterances;
  for (size_t i = 0; i < captured.size(); ++i) {
    if (captured[i] <= -50) continue;
    if (!utterances.empty() && i - utterances.back().last <= 30) {
      utterances.back().last = i;
    } else {
      utterances.push_back({i, i});
    }
  }
  ASSERT_EQ(utterances.size(), want) << "the signal itself";
  const auto txs = transmissions(frames);
  ASSERT_EQ(txs.size(), want);
  // Each transmission is looked for after the one before: the bursts are
  // all alike.
  size_t from = 0;
  for (size_t t = 0; t < txs.size(); ++t) {
    SCOPED_TRACE(::testing::Message() << "utterance " << t);
    const auto& tx = txs[t];
    for (size_t i = 0; i < tx.size(); ++i) {
      EXPECT_EQ(tx[i].sequence, static_cast<int64_t>(i));
      EXPECT_EQ(tx[i].final, i + 1 == tx.size());
    }
    const size_t at = alignment(sig::BlockLevels(decode(tx)), captured, from);
    const size_t end = at + tx.size() - 1;
    from = end + 1;
    const auto& u = utterances[t];
    // The pre-roll takes in the first loud block even when the detector
    // needs it and one more to decide; and it is a frame or two, no more.
    EXPECT_LE(at, u.first) << "the start of the utterance was lost";
    EXPECT_GE(at + 4, u.first) << "sent from too long before the utterance";
    // 30 frames of hold after the last speech frame; the detector lets go
    // of a fading word a little before its last block above -50 dBFS.
    EXPECT_LE(end, u.last + 30 + 1) << "held too long";
    EXPECT_GE(end + 8, u.last + 30) << "held too short";
  }
}

TEST(VoiceActivation, SpeechIsSentWithItsFirstFramesAndItsHoldThenNothing) {
  std::vector<int16_t> signal = sig::Silence(0.5);
  sig::Append(signal, sig::AtActiveLevel(sig::Speech("Hello there."), -20));
  sig::Append(signal, sig::Silence(1.0));
  sig::Append(signal, sig::AtActiveLevel(sig::Speech("Can you hear me?"), -24));
  sig::Append(signal, sig::Silence(1.0));
  Capture c(signal, voiceSettings());
  c.run(Transmit::OnVoice, signal.size(), 2);
  expectUtterances(signal, c.far->Frames(), 2);
  EXPECT_EQ(c.starts.load(), 2);
  EXPECT_EQ(c.ends.load(), 2);
  EXPECT_GT(c.levels.load(), 0);
}

// Each burst fades in over 200 ms, so that its first block above -50 dBFS
// is still below the threshold: only the pre-roll keeps it. The level alone
// decides here: the preprocessor learns a tone it has heard before as
// noise, and its speech probability then takes a few blocks more.
TEST(VoiceActivation, ToneBurstsAreSentEachAsOneTransmission) {
  auto burst = sig::Tone(1000, 0.35, 3300);
  for (size_t i = 0; i < 9600; ++i) burst[i] = static_cast<int16_t>(burst[i] * static_cast<double>(i) / 9600);
  std::vector<int16_t> signal = sig::Silence(0.3);
  for (int i = 0; i < 3; ++i) {
    sig::Append(signal, burst);
    sig::Append(signal, sig::Silence(0.8));
  }
  auto settings = voiceSettings();
  settings.voiceDetection = false;
  Capture c(signal, settings);
  c.run(Transmit::OnVoice, signal.size(), 3);
  expectUtterances(signal, c.far->Frames(), 3);
}

// Steady noise well above the threshold is never taken for speech, not even
// before the noise suppression has learnt it.
TEST(VoiceActivation, SteadyNoiseAloneSendsNothing) {
  const auto signal = sig::WhiteNoise(2.5, -30);
  for (bool ns : {true, false}) {
    SCOPED_TRACE(ns ? "noise suppression on" : "noise suppression off");
    auto settings = voiceSettings();
    settings.noiseSuppression = ns;
    Capture c(signal, settings);
    c.run(Transmit::OnVoice, signal.size(), 0);
    // The frames that were read went through the encoder by now, had any
    // been sent; a sent frame is on the far end soon after.
    c.rig.client.reset();
    EXPECT_EQ(c.far->Count(), 0u);
    EXPECT_EQ(c.starts.load(), 0);
  }
}

// 1 kHz at -20 dBFS, on for 300 ms and off for 300 ms, in white noise at
// -30 dBFS, sent as it comes (as push-to-talk and continuous sending do).
// Over the last half, once the suppression has learnt the noise, the far
// end's noise between the bursts is at least 15 dB down and the tone within
// 3 dB of what was captured; without suppression the noise stays.
TEST(NoiseSuppression, LowersSteadyNoiseAndKeepsTheTone) {
  std::vector<int16_t> bursts;
  for (int i = 0; i < 5; ++i) {
    sig::Append(bursts, sig::Silence(0.3));
    sig::Append(bursts, sig::Tone(1000, 0.3, 3277));
  }
  const auto signal = sig::Mix(bursts, sig::WhiteNoise(3.0, -30));
  const auto clean = sig::BlockLevels(bursts);
  // Blocks wholly inside a burst or a gap, with two neighbours on each side
  // too: the codec and the suppression delay by a block or so.
  const auto measure = [&](std::span<const int16_t> x, size_t offset) {
    struct {
      double noiseDb, toneDb;
    } m{};
    double noise = 0, tone = 0;
    size_t noiseN = 0, toneN = 0;
    for (size_t i = clean.size() / 2; i + 2 < clean.size(); ++i) {
      if (i < offset || (i - offset + 1) * kBlock > x.size()) continue;
      const auto b = x.subspan((i - offset) * kBlock, kBlock);
      const auto around = std::span(clean).subspan(i - 2, 5);
      const bool inBurst = std::all_of(around.begin(), around.end(), [](double v) { return v > -25; });
      const bool inGap = std::all_of(around.begin(), around.end(), [](double v) { return v < -90; });
      if (inBurst) {
        tone += quorletest::TonePower(b, 1000, 48000);
        ++toneN;
      } else if (inGap) {
        noise += std::pow(10.0, sig::BlockLevels(b)[0] / 10);
        ++noiseN;
      }
    }
    m.noiseDb = 10 * std::log10(noise / static_cast<double>(std::max<size_t>(noiseN, 1)));
    m.toneDb = 10 * std::log10(tone / static_cast<double>(std::max<size_t>(toneN, 1)));
    EXPECT_GT(noiseN, 30u);
    EXPECT_GT(toneN, 30u);
    return m;
  };
  const auto in = measure(signal, 0);
  struct Case {
    bool ns;
    double minDrop, maxDrop;
  };
  for (const Case k : {Case{true, 15, 100}, Case{false, -2, 2}}) {
    SCOPED_TRACE(k.ns ? "noise suppression on" : "noise suppression off");
    CaptureSettings settings;
    settings.noiseSuppression = k.ns;
    Capture c(signal, settings);
    c.run(Transmit::Always, signal.size(), 1);
    const auto txs = transmissions(c.far->Frames());
    ASSERT_EQ(txs.size(), 1u);
    const auto heard = decode(txs[0]);
    // Sent from the first frame captured; the envelope says so too.
    const size_t offset = alignment(sig::BlockLevels(heard), clean);
    EXPECT_LE(offset, 1u);
    const auto out = measure(heard, offset);
    EXPECT_GE(in.noiseDb - out.noiseDb, k.minDrop) << in.noiseDb << " -> " << out.noiseDb;
    EXPECT_LE(in.noiseDb - out.noiseDb, k.maxDrop) << in.noiseDb << " -> " << out.noiseDb;
    EXPECT_NEAR(out.toneDb, in.toneDb, 3.0);
  }
}

}  // namespace
}  // namespace quorleopenal
