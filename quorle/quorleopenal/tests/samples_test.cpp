// Sample arithmetic of capture and playback, and the signal helpers the
// audio tests measure with.
#include "quorleopenal/samples.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/testing/files.h"
#include "quorleopenal/openal.h"
#include "quorleopenal/testing/headless_audio.h"

namespace quorleopenal {
namespace {

// The device's period goes to OpenAL through a configuration of our own,
// unless the environment already names one. (OpenAL has read its own long
// before this test runs, so changing the variable here changes nothing.)
TEST(DevicePeriod, SetThroughAConfigurationOfOurOwnUnlessOneIsNamed) {
  // The value is copied into a string before the variable is changed, since the pointer from
  // getenv may not survive unsetenv or setenv. It starts out unset here because a configuration
  // already named makes UseDevicePeriod decline.
  const char* was = std::getenv("ALSOFT_CONF");
  const std::string saved = was != nullptr ? was : "";
  unsetenv("ALSOFT_CONF");
  // A zero period or a zero count is refused, and the refusal must leave the variable unset, or
  // the valid call below would find a configuration already named.
  EXPECT_FALSE(UseDevicePeriod(0, 3));
  EXPECT_FALSE(UseDevicePeriod(480, 0));
  EXPECT_EQ(std::getenv("ALSOFT_CONF"), nullptr);
  ASSERT_TRUE(UseDevicePeriod(480, 3));
  const char* named = std::getenv("ALSOFT_CONF");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(basetest::ReadAll(named), "[general]\nfrequency = 48000\nperiod_size = 480\nperiods = 3\n");
  EXPECT_FALSE(UseDevicePeriod(960, 2)) << "a configuration already named stands";
  EXPECT_EQ(std::getenv("ALSOFT_CONF"), std::string(named));
  setenv("ALSOFT_CONF", "/somewhere/else.conf", 1);
  EXPECT_FALSE(UseDevicePeriod(960, 2));
  EXPECT_STREQ(std::getenv("ALSOFT_CONF"), "/somewhere/else.conf");
  // Unset and empty both end up as an empty copy, so both are put back as unset.
  if (saved.empty()) {
    unsetenv("ALSOFT_CONF");
  } else {
    setenv("ALSOFT_CONF", saved.c_str(), 1);
  }
}

TEST(BoostSamples, SaturatesInsteadOfWrapping) {
  struct Case {
    uint16_t boost;
    int16_t in;
    int16_t out;
  };
  // Doubling 16383 gives 32766 and still fits; 16384 would give 32768 and is held at 32767, while
  // -16384 reaches -32768 exactly. Boosts 0 and 1 both leave the sample as it is.
  const Case cases[] = {
      {2, 1000, 2000},   {2, 20000, 32767},   {2, -20000, -32768}, {2, -1000, -2000}, {2, 16383, 32766},
      {2, 16384, 32767}, {2, -16384, -32768}, {3, -32768, -32768}, {65535, 1, 32767}, {65535, -1, -32768},
      {0, 20000, 20000}, {1, 20000, 20000},   {0, -32768, -32768}, {1, 32767, 32767}, {7, 0, 0},
  };
  for (const auto& c : cases) {
    std::array<int16_t, 1> in{c.in};
    // Starts at a value no case expects, so an output never written shows up, even where 0 is the
    // answer.
    std::array<int16_t, 1> out{123};
    boostSamples(in, c.boost, out);
    EXPECT_EQ(out[0], c.out) << "boost " << c.boost << " of " << c.in;
  }
}

TEST(BoostSamples, CopiesWholeFrameAndLeavesTheRestOfTheScratch) {
  std::vector<int16_t> in{1, -2, 3, -4, 5};
  std::array<int16_t, 8> out{};
  out.fill(99);
  boostSamples(in, 2, out);
  EXPECT_EQ((std::array<int16_t, 8>{2, -4, 6, -8, 10, 99, 99, 99}), out);
}

TEST(PlaybackFormat, StereoOnlyForEvenFramesAboveOneMonoFrame) {
  struct Case {
    size_t count;
    ALenum format;
  };
  // The count covers the samples of all channels: 482 is the first even count above 480 and so
  // stereo, 478 is even but too small, and 961 cannot be split into pairs.
  const Case cases[] = {
      {960, AL_FORMAT_STEREO16}, {1920, AL_FORMAT_STEREO16}, {5760, AL_FORMAT_STEREO16},
      {480, AL_FORMAT_MONO16},   {478, AL_FORMAT_MONO16},    {961, AL_FORMAT_MONO16},
      {482, AL_FORMAT_STEREO16}, {1, AL_FORMAT_MONO16},
  };
  for (const auto& c : cases) EXPECT_EQ(playbackFormat(c.count), c.format) << c.count;
}

TEST(ScaleCapture, TruncatesTowardZeroUnlessVolumeIsOne) {
  struct Case {
    float volume;
    int16_t in;
    int16_t out;
  };
  // Half of -1001 is -500.5 and becomes -500, where rounding down would give -501.
  const Case cases[] = {
      {0.5f, 1001, 500}, {0.5f, -1001, -500}, {1.0f, 1001, 1001},    {1.0f, -32768, -32768},
      {0.0f, 30000, 0},  {0.1f, 32767, 3276}, {0.1f, -32768, -3276},
  };
  for (const auto& c : cases) {
    std::atomic<float> v{c.volume};
    std::array<int16_t, 1> in{c.in};
    auto out = scaleCapture(in, v);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.out) << c.volume << " * " << c.in;
  }
}

TEST(ToneMeasure, FindsTheToneAndItsSpanOnly) {
  using namespace testing;
  // 0.3 s silence, 1 s of 1 kHz, 0.2 s of 440 Hz, silence.
  Wav w;
  w.channels = 2;
  w.rate = 48000;
  // Samples are interleaved: 0.3 s is 14400 frames, hence 28800 values.
  w.samples.assign(static_cast<size_t>(0.3 * 48000) * 2, 0);
  auto tone = Tone(1000, 1.0, 8000, 2);
  w.samples.insert(w.samples.end(), tone.begin(), tone.end());
  auto other = Tone(440, 0.2, 8000, 2);
  w.samples.insert(w.samples.end(), other.begin(), other.end());
  // Evaluated left to right, this adds 24000 frames of two samples, half a second.
  w.samples.resize(w.samples.size() + 48000 / 2 * 2, 0);

  const auto r = MeasureTone(w, 1000);
  EXPECT_NEAR(r.toneSeconds, 1.0, 0.011);
  EXPECT_NEAR(r.firstSecond, 0.3, 0.011);
  EXPECT_NEAR(r.lastSecond, 1.3, 0.011);
  // Loudness counts both tones, 1.0 s and 0.2 s, whatever their pitch.
  EXPECT_NEAR(r.loudSeconds, 1.2, 0.021);
  EXPECT_EQ(MeasureTone(w, 2000).toneSeconds, 0.0);
}

}  // namespace
}  // namespace quorleopenal
