// Push-to-talk's state table and the microphone level's steps.
#include "tolvan/screen/talk_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvan {
namespace {

TEST(TalkRules, TheStateTableForEveryModeStateAndConnection) {
  using A = TransmitAction;
  struct Case {
    int mode;
    bool transmitting, canCapture;
    TransmitStep want;
  };
  const TransmitStep none{A::None, "", "", false};
  const TransmitStep stop{A::Stop, "micdown", " Idle ", false};
  const TransmitStep refuse{A::Refuse, "error", "no tx while disconnected", true};
  const TransmitStep start{A::Start, "micup", " Tx  ", true};
  const Case cases[] = {
      // Engage: only from idle, and only with something to capture into.
      {1, false, true, start},
      {1, false, false, refuse},
      {1, true, true, none},
      {1, true, false, none},
      // Release: only while transmitting; a lost connection does not keep it.
      {0, true, true, stop},
      {0, true, false, stop},
      {0, false, true, none},
      {0, false, false, none},
      // Toggle: the other of the two.
      {2, false, true, start},
      {2, false, false, refuse},
      {2, true, true, stop},
      {2, true, false, stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideTransmit(c.mode, c.transmitting, c.canCapture), c.want)
        << "mode " << c.mode << " tx " << c.transmitting << " capture " << c.canCapture;
  }
}

TEST(TalkRules, TheModeKeyGoesRoundAndOnlyPushToTalkWaitsForAKey) {
  using enum config::TransmitMode;
  struct Case {
    config::TransmitMode mode, next;
    bool withoutKey;
  };
  for (const Case c : {Case{PushToTalk, VoiceActivation, false}, Case{VoiceActivation, Continuous, true},
                       Case{Continuous, PushToTalk, true}}) {
    EXPECT_EQ(NextTransmitMode(c.mode), c.next) << config::TransmitModeName(c.mode);
    EXPECT_EQ(CapturesWithoutKey(c.mode), c.withoutKey) << config::TransmitModeName(c.mode);
  }
}

TEST(TalkRules, MicrophoneStepsStayWithinZeroAndOneFromAnyStoredLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float stored, step, want;
    long percent;
  };
  const Case cases[] = {
      {0.5f, 0.1f, 0.6f, 60},
      {0.5f, -0.1f, 0.4f, 40},
      {0.95f, 0.1f, 1.0f, 100},
      {0.05f, -0.1f, 0.0f, 0},
      {1.0f, 0.1f, 1.0f, 100},
      {0.0f, -0.1f, 0.0f, 0},
      // A stored level outside 0..1 is first brought into it.
      {7.0f, -0.1f, 0.9f, 90},
      {-3.0f, 0.1f, 0.1f, 10},
      {inf, -0.1f, 0.9f, 90},
      {-inf, 0.1f, 0.1f, 10},
      // NaN (".nan" in the file) counts as the default 1.
      {nan, -0.1f, 0.9f, 90},
      {nan, 0.1f, 1.0f, 100},
  };
  for (const auto& c : cases) {
    const float got = NextMicVolume(c.stored, c.step);
    EXPECT_NEAR(got, c.want, 1e-6) << c.stored << " + " << c.step;
    EXPECT_EQ(MicVolumePercent(got), c.percent) << c.stored << " + " << c.step;
  }
  // The status text never shows a level outside 0..100 or a NaN.
  EXPECT_EQ(MicVolumePercent(nan), 100);
  EXPECT_EQ(MicVolumePercent(-0.5f), 0);
  EXPECT_EQ(MicVolumePercent(2.0f), 100);
  EXPECT_EQ(MicVolumePercent(0.694f), 69);
  EXPECT_EQ(MicVolumePercent(0.706f), 71);
}

}  // namespace
}  // namespace tolvan
