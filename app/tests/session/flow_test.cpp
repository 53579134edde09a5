// The read task's hold on updates the loop has not shown yet: it waits
// while they pass the budget, goes on once the loop gives bytes back, and
// never waits once the flow is opened up (shutdown, a replaced client).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tolvan/session/session.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

LineUpdate line(size_t bytes) { return LineUpdate{std::string(bytes, 'x')}; }

TEST(UpdateFlow, TheReadTaskWaitsWhileTheLoopIsBehind) {
  struct Case {
    const char* name;
    bool giveBack;  // the loop shows the first update
    bool openUp;    // the flow is opened up instead
  };
  const Case cases[] = {
      {"the loop catches up", true, false},
      {"shutdown lets it through", false, true},
  };
  for (const auto& c : cases) {
    UpdateFlow flow;
    // Alone, even an update over the budget passes: nothing would give
    // bytes back to wait for.
    const size_t first = flow.Take(line(UpdateFlow::kBudget));
    ASSERT_GT(first, UpdateFlow::kBudget) << c.name;
    std::atomic<bool> took{false};
    std::jthread reader([&] {
      flow.Take(line(1000));
      took = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(took.load()) << c.name << ": went past a full budget";
    if (c.giveBack) flow.Give(first);
    if (c.openUp) flow.Open(false);
    // Well before the wait's own bound of a second.
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (!took && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(took.load()) << c.name << ": still waiting";
  }
}

TEST(UpdateFlow, SmallUpdatesShareTheBudget) {
  UpdateFlow flow;
  size_t taken = 0;
  // Well under the budget: none of these waits.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) taken += flow.Take(line(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_LT(taken, UpdateFlow::kBudget);
  flow.Give(taken);
  // Given back, a whole budget's worth passes at once.
  const auto again = std::chrono::steady_clock::now();
  flow.Take(line(UpdateFlow::kBudget - 1024));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

}  // namespace
}  // namespace tolvan
