// The capture pipeline without devices: the voice gate's decisions, the
// speech detector, the level measure, and the preprocessor's gain on real
// speech.
#include "quorleopenal/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quorleopenal/testing/signals.h"

namespace quorleopenal {
namespace {

using namespace std::chrono_literals;
namespace sig = quorleopenal::testing;

// The gate's steps as letters: k keep, S start, s send, L send last.
std::string gateSteps(int hold, const std::string& speech) {
  VoiceGate g(hold);
  std::string out;
  for (char c : speech) {
    switch (g.Next(c == '1')) {
      case VoiceGate::Step::Keep:
        out += 'k';
        break;
      case VoiceGate::Step::Start:
        out += 'S';
        break;
      case VoiceGate::Step::Send:
        out += 's';
        break;
      case VoiceGate::Step::SendLast:
        out += 'L';
        break;
    }
  }
  return out;
}

TEST(VoiceGate, SendsSpeechAndItsHoldThenEndsOnce) {
  struct Case {
    int hold;
    const char* speech;
    const char* steps;
  };
  const Case cases[] = {
      {3, "0010000", "kkSssLk"},          // hold frames after the last speech frame, the last one ends it
      {3, "1001000", "SsssssL"},          // speech within the hold keeps the transmission going
      {3, "11100000011", "SssssLkkkSs"},  // a second utterance starts afresh
      {1, "10101", "SLSLS"},              // the shortest hold
      {0, "10101", "SLSLS"},              // no hold counts as one frame
      {-5, "10", "SL"},
      {2, "0000", "kkkk"},  // no speech, nothing sent
      {30, "1", "S"},       // still sending
  };
  for (const auto& c : cases)
    EXPECT_EQ(gateSteps(c.hold, c.speech), c.steps) << "hold " << c.hold << ", speech " << c.speech;
}

// Over random runs of speech and pauses (up to twice the hold), every transmission is started once and ended
// once, and ends exactly hold frames after its last speech frame.
TEST(VoiceGate, EveryUtteranceHasOneStartAndOneEnd) {
  std::mt19937 gen(7);
  for (int hold : {1, 2, 5, 30}) {
    VoiceGate g(hold);
    bool open = false;
    int sinceSpeech = 0;
    int starts = 0, ends = 0;
    std::uniform_int_distribution<int> runLength(1, 2 * hold);
    bool speech = false;
    int run = 0;
    for (int i = 0; i < 20000; ++i) {
      if (run-- <= 0) {
        speech = !speech;
        run = runLength(gen) - 1;
      }
      const auto step = g.Next(speech);
      if (step == VoiceGate::Step::Start) {
        ASSERT_FALSE(open) << i;
        open = true;
        ++starts;
      } else if (step == VoiceGate::Step::Keep) {
        ASSERT_FALSE(open) << i;
        ASSERT_FALSE(speech) << i;
      } else {
        ASSERT_TRUE(open) << i;
      }
      sinceSpeech = speech ? 0 : sinceSpeech + 1;
      if (step == VoiceGate::Step::SendLast) {
        ASSERT_EQ(sinceSpeech, hold) << i;
        open = false;
        ++ends;
      } else if (open) {
        ASSERT_LT(sinceSpeech, hold) << i;
      }
      ASSERT_EQ(g.Sending(), open);
    }
    EXPECT_GT(starts, 20000 / (4 * hold) / 4) << hold;
    EXPECT_EQ(ends, starts - (open ? 1 : 0)) << hold;
  }
}

TEST(HoldFrames, RoundsUpToWholeFrames) {
  struct Case {
    std::chrono::milliseconds hold;
    int frame;
    int frames;
  };
  const Case cases[] = {
      {300ms, 480, 30}, {300ms, 960, 15},
      {301ms, 480, 31}, {5ms, 480, 1},
      {0ms, 480, 1},    {-10ms, 480, 1},
      {300ms, 0, 1},    {std::chrono::milliseconds(1LL << 40), 480, 1 << 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HoldFrames(c.hold, c.frame), c.frames) << c.hold.count() << " ms, " << c.frame;
}

TEST(LevelDbfs, MeasuresRmsAgainstFullScale) {
  std::vector<int16_t> square(480), sine(480), quiet(480);
  for (size_t i = 0; i < 480; ++i) {
    square[i] = i % 2 ? int16_t{-32768} : int16_t{32767};
    sine[i] = static_cast<int16_t>(32767 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 48000));
    quiet[i] = static_cast<int16_t>(328 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 48000));
  }
  struct Case {
    const char* name;
    std::vector<int16_t> x;
    float dbfs;
  };
  const Case cases[] = {
      {"full-scale square", square, 0.0f}, {"full-scale sine", sine, -3.01f},
      {"sine at 1 %", quiet, -43.0f},      {"silence", std::vector<int16_t>(480), kSilenceDbfs},
      {"nothing", {}, kSilenceDbfs},       {"one LSB", std::vector<int16_t>(480, 1), -90.3f},
  };
  for (const auto& c : cases) EXPECT_NEAR(LevelDbfs(c.x), c.dbfs, 0.05) << c.name;
}

// Block levels (dBFS) and probabilities in, speech decisions out.
TEST(SpeechDetector, NeedsTheThresholdTheFloorAndTheProbability) {
  struct Block {
    float level;  // as captured
    std::optional<int> probability;
    std::optional<float> processed = {};  // the same as captured when not given
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::string speech;  // one letter a block, decided with the gate open where '1' came before
  };
  std::vector<Block> noise;
  for (int i = 0; i < 300; ++i) noise.push_back({-30.0f + 0.5f * static_cast<float>(i % 3), 99});
  const Case cases[] = {
      {"steady noise is never speech, from the first block", noise, std::string(300, '0')},
      {"onset after silence", {{-100, 10}, {-100, 10}, {-20, 99}, {-22, 99}}, "0011"},
      {"below the threshold", {{-100, 99}, {-50, 99}, {-46, 99}, {-44, 99}}, "0001"},
      {"too unlikely to start, likely enough to go on",
       {{-100, 10}, {-20, 60}, {-20, 80}, {-20, 60}, {-20, 30}},
       "00110"},
      {"without a probability the level decides", {{-100, {}}, {-30, {}}, {-30, {}}}, "011"},
      {"a loud block does not become its own floor", {{-60, 99}, {-20, 99}, {-20, 99}, {-20, 99}}, "0111"},
      {"suppressed noise that flickers is still noise",
       {{-30, 99, -80}, {-30, 99, -40}, {-30, 99, -55}, {-30, 99, -38}},
       "0000"},
      {"the threshold applies after processing", {{-100, 99}, {-30, 99, -50}, {-30, 99, -40}}, "001"},
  };
  for (const auto& c : cases) {
    SpeechDetector d(-45.0f);
    std::string got;
    bool speaking = false;
    for (const auto& b : c.blocks) {
      speaking = d.Next(b.level, b.processed.value_or(b.level), b.probability, speaking);
      got += speaking ? '1' : '0';
    }
    EXPECT_EQ(got, c.speech) << c.name;
  }
}

// A steady level rises above nothing: after a long steady tone the floor
// has caught up, so the same level is no longer speech.
TEST(SpeechDetector, TheFloorCatchesUpWithASteadySound) {
  SpeechDetector d(-45.0f);
  EXPECT_FALSE(d.Next(-80, -80, {}, false));
  EXPECT_TRUE(d.Next(-20, -20, {}, false));
  int speechBlocks = 1;
  for (int i = 0; i < 3000 && d.Next(-20, -20, {}, true); ++i) ++speechBlocks;
  // 60 dB at 0.05 dB a block, less the 9 dB margin.
  EXPECT_NEAR(speechBlocks, (60 - 9) / 0.05, 3);
}

// Runs the frames of x through a pipeline, 10 ms at a time.
std::vector<int16_t> process(CapturePipeline& p, std::vector<int16_t> x, int* speechFrames = nullptr) {
  for (size_t at = 0; at + kBlockSamples <= x.size(); at += kBlockSamples) {
    const auto r = p.Process(std::span(x).subspan(at, kBlockSamples), false);
    if (speechFrames && r.speech) ++*speechFrames;
  }
  return x;
}

// Quiet speech (-30 dBFS) comes out within 6 dB of the gain target once the
// automatic gain has heard a few seconds of it; without it, it stays.
TEST(CapturePipeline, AutomaticGainBringsQuietSpeechToItsTarget) {
  const auto quiet = sig::AtActiveLevel(sig::Speech("The quick brown fox jumps over the lazy dog."), -30);
  std::vector<int16_t> input;
  for (int i = 0; i < 3; ++i) sig::Append(input, quiet);
  struct Case {
    bool agc;
    float target;
    double want;
  };
  for (const Case c :
       {Case{true, -20, -20}, Case{true, -26, -26}, Case{true, -18, -18}, Case{false, -20, -30}}) {
    SCOPED_TRACE(::testing::Message() << "agc " << c.agc << " target " << c.target);
    CaptureSettings s;
    s.automaticGain = c.agc;
    s.gainTargetDbfs = c.target;
    s.voiceDetection = true;  // the gain needs the preprocessor even alone
    auto p = CapturePipeline::New(s);
    ASSERT_TRUE(p.has_value());
    const auto out = process(**p, input);
    const auto last = std::span(out).subspan(2 * quiet.size());
    EXPECT_NEAR(sig::ActiveLevelDbfs(last), c.want, c.agc ? 6.0 : 0.5);
  }
}

// With no stage on, nothing is made and the samples pass untouched, while
// the level still comes out.
TEST(CapturePipeline, WithEveryStageOffFramesPassUnchanged) {
  const auto noise = sig::WhiteNoise(0.5, -20);
  for (bool vd : {false, true}) {
    CaptureSettings s;
    s.voiceDetection = vd;
    auto p = CapturePipeline::New(s);
    ASSERT_TRUE(p.has_value());
    auto frame = std::vector<int16_t>(noise.begin(), noise.begin() + 960);
    const auto r = (*p)->Process(frame, false);
    EXPECT_EQ(frame, std::vector<int16_t>(noise.begin(), noise.begin() + 960)) << vd;
    EXPECT_NEAR(r.levelDbfs, -20, 1.5) << vd;
  }
}

}  // namespace
}  // namespace quorleopenal
