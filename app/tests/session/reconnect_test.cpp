// When the session dials again: the pauses for each way a session ends and
// for each failed attempt, in order, as the reconnection task asks them.
#include "tolvan/session/reconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Duration = ReconnectPolicy::Duration;

// One step: a session that ended (how, after how long), or a failed dial.
struct Ended {
  SessionEnd end;
  Duration lasted;
};
struct DialFailed {};
using Step = std::variant<Ended, DialFailed>;

TEST(ReconnectPolicy, PausesFollowTheCause) {
  const Ended lost{SessionEnd::Lost, 1h};
  const Ended quick{SessionEnd::Lost, 2s};
  const DialFailed failed;
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<Duration> pauses;  // one per step
  } cases[] = {
      {"a lost connection: at once, then growing to the interval",
       {lost, failed, failed, failed, failed, failed, failed},
       {0s, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"back to the start after a session that lasted",
       {lost, failed, failed, failed, lost, failed},
       {0s, 1s, 2s, 4s, 0s, 1s}},
      {"a session that ends within seconds counts as a failed attempt",
       {lost, quick, quick, quick, quick, quick, quick},
       {0s, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"just long enough counts as lasting",
       {quick, Ended{SessionEnd::Lost, ReconnectPolicy::kLasting}},
       {1s, 0s}},
      {"a kick waits the interval, then grows as after a failure",
       {Ended{SessionEnd::Kicked, 1h}, failed, failed},
       {15s, 2s, 4s}},
      {"a ban waits the interval, and so does every attempt after it",
       {Ended{SessionEnd::Banned, 1h}, failed, failed, failed},
       {15s, 15s, 15s, 15s}},
      {"a session after a ban that lasted starts afresh",
       {Ended{SessionEnd::Banned, 1h}, lost, failed},
       {15s, 0s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReconnectPolicy policy(15s);
    std::vector<Duration> got;
    for (const auto& step : c.steps) {
      if (const auto* e = std::get_if<Ended>(&step))
        got.push_back(policy.AfterSession(e->end, e->lasted));
      else
        got.push_back(policy.AfterFailedDial());
    }
    EXPECT_EQ(got, c.pauses);
  }
}

TEST(ReconnectPolicy, ALongRunOfFailuresStaysAtTheInterval) {
  // Shorter intervals (the tests') cap the growth the same way, and a
  // thousand failures do not overflow the doubling.
  for (const Duration interval : {Duration(500ms), Duration(3s), Duration(15s)}) {
    ReconnectPolicy policy(interval);
    (void)policy.AfterSession(SessionEnd::Lost, 1h);
    Duration last{};
    for (int i = 0; i < 1000; ++i) last = policy.AfterFailedDial();
    EXPECT_EQ(last, interval);
    EXPECT_EQ(policy.Failures(), 1000);
  }
}

}  // namespace
}  // namespace tolvan
