// The companion's rules: when a take ends, what it holds, and the chat
// answers.

#include "companion/takes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace companion {
namespace {

using namespace std::chrono_literals;

// Builds interleaved left and right samples, the layout Add expects. The default of 480 per
// channel is 10 ms at 48 kHz, so the vector holds 960 values.
std::vector<int16_t> stereoFrame(int16_t left, int16_t right, size_t samplesPerChannel = 480) {
  std::vector<int16_t> f;
  for (size_t i = 0; i < samplesPerChannel; ++i) {
    f.push_back(left);
    f.push_back(right);
  }
  return f;
}

// Each case feeds one session and asks once, at a time counted from its last frame. Ten frames
// give 10 * 480 = 4800 mono samples; 1500 give 720000, which is exactly kMaxSamples, and the 100
// frames after that in the last case add nothing.
TEST(Takes, EndAfterAPauseOrWhenFull) {
  const auto t0 = Clock::now();
  struct Case {
    std::string what;
    int frames;                     // 10 ms frames of session 7, 10 ms apart
    std::chrono::milliseconds ask;  // after the last frame
    bool finished;
    size_t samples;
  } cases[] = {
      {"still talking", 10, 0ms, false, 0},
      {"a pause just short", 10, Takes::kPause - 1ms, false, 0},
      {"a pause", 10, Takes::kPause, true, 4800},
      {"a single frame", 1, Takes::kPause, true, 480},
      // 15 s exactly: full, so it ends without a pause.
      {"full", 1500, 0ms, true, Takes::kMaxSamples},
      // Past the bound nothing more is kept.
      {"over full", 1600, 0ms, true, Takes::kMaxSamples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Takes takes;
    Clock::time_point last = t0;
    for (int i = 0; i < c.frames; ++i) {
      // Kept after the loop because the pause runs from the last frame, not the first: with ten
      // frames it is t0 + 90ms.
      last = t0 + 10ms * i;
      takes.Add(7, stereoFrame(100, 100), last);
    }
    auto t = takes.Finished(last + c.ask);
    ASSERT_EQ(t.has_value(), c.finished);
    if (!t) {
      EXPECT_EQ(takes.Open(), 1u);
      continue;
    }
    EXPECT_EQ(t->session, 7u);
    EXPECT_EQ(t->mono.size(), c.samples);
    EXPECT_EQ(takes.Open(), 0u);
    // Even an hour later there is nothing to return, since handing out the take erased the
    // session's entry.
    EXPECT_FALSE(takes.Finished(last + c.ask + 1h)) << "a take is handed out once";
  }
}

// The two channels are summed in 32 bits before halving: -32768 twice makes -65536, which 16 bits
// cannot hold. Integer division drops the fraction, so 32767 and -32768 sum to -1 and give 0.
TEST(Takes, StereoIsFoldedToMonoWithoutOverflow) {
  struct Case {
    int16_t left, right, mono;
  } cases[] = {
      {1000, 3000, 2000}, {-32768, -32768, -32768}, {32767, 32767, 32767}, {32767, -32768, 0},
      {-3, 0, -1},  // toward zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.right);
    Takes takes;
    const auto t0 = Clock::now();
    takes.Add(1, stereoFrame(c.left, c.right, 4), t0);
    auto t = takes.Finished(t0 + Takes::kPause);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mono, std::vector<int16_t>(4, c.mono));
  }
  // A stray sample without its pair is left out.
  Takes takes;
  const auto t0 = Clock::now();
  // Three values make one whole pair: 10 and 20 average to 15, and the 30 is ignored.
  const std::vector<int16_t> odd{10, 20, 30};
  takes.Add(1, odd, t0);
  auto t = takes.Finished(t0 + Takes::kPause);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mono, std::vector<int16_t>{15});
}

TEST(Takes, SpeakersAreGatheredApartAndTheEarliestEndComesFirst) {
  Takes takes;
  const auto t0 = Clock::now();
  takes.Add(1, stereoFrame(1, 1), t0);
  takes.Add(2, stereoFrame(2, 2), t0 + 50ms);
  takes.Add(1, stereoFrame(1, 1), t0 + 100ms);  // 1 spoke last
  // At t0 + 500ms both takes have ended: session 2 has been silent for 450 ms and session 1 for
  // exactly 400 ms. Session 2 comes first although its number is higher, because its last frame is
  // older.
  auto first = takes.Finished(t0 + 100ms + Takes::kPause);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session, 2u);
  EXPECT_EQ(first->mono, std::vector<int16_t>(480, 2));
  auto second = takes.Finished(t0 + 100ms + Takes::kPause);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session, 1u);
  EXPECT_EQ(second->mono.size(), 960u);
}

// Entities are decoded for the quote and escaped again in the finished answer, so the quotation
// marks around the quote also arrive as entities. A line that leaves only spaces once its tags are
// gone gets no answer.
TEST(Chat, AnswersArePlainBoundedAndEscaped) {
  struct Case {
    std::string what, sender, html;
    std::string expect;  // "" for no answer
  } cases[] = {
      {"plain", "ann", "hello",
       "ann, you wrote: &quot;hello&quot;. I hear you; talk to me to hear yourself."},
      {"markup and entities", "bo", "<b>hi</b> &amp; &lt;you&gt;",
       "bo, you wrote: &quot;hi &amp; &lt;you&gt;&quot;. I hear you; talk to me to hear yourself."},
      {"empty", "cy", "", ""},
      {"only markup and blanks", "cy", "<br/>  <p></p>", ""},
      {"controls", "dee", "a\x1b[2Jb\nc",
       "dee, you wrote: &quot;a [2Jb c&quot;. I hear you; talk to me to hear yourself."},
      {"a sender's markup", "<i>x</i>", "yo",
       "&lt;i&gt;x&lt;/i&gt;, you wrote: &quot;yo&quot;. I hear you; talk to me to hear yourself."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Answer(c.sender, c.html), c.expect);
  }
  // A long line is cut, and never inside a UTF-8 sequence.
  std::string longLine;
  // Two bytes each, 600 in all, well over the 200 bytes Answer quotes.
  for (int i = 0; i < 300; ++i) longLine += "\xc3\xa9";  // é
  const std::string a = Answer("e", longLine);
  EXPECT_LT(a.size(), 400u);
  EXPECT_NE(a.find("\xc3\xa9..."), std::string::npos) << a;
  // The quote starts after the six characters of the first escaped quotation mark and ends at the
  // dots. An even byte count between them means whole two-byte letters.
  const size_t start = a.find("&quot;") + 6, end = a.find("...", start);
  EXPECT_EQ((end - start) % 2, 0u) << "an \xc3\xa9 was split: " << a;
}

}  // namespace
}  // namespace companion
