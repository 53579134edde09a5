// The talking relay: changes that come while a batch waits join it (the
// last change of each user counts), and changes of an older stream give way
// to the newer stream's.

#include "tolvan/session/talking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvan {
namespace {

using namespace std::chrono_literals;

struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, TalkingRelay::Batch>> batches;
  void add(uint64_t g, TalkingRelay::Batch b) {
    {
      std::lock_guard lk(mu);
      batches.emplace_back(g, std::move(b));
    }
    cv.notify_all();
  }
  // Waits (bounded) until n batches came; returns them.
  std::vector<std::pair<uint64_t, TalkingRelay::Batch>> waitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return batches.size() >= n; });
    return batches;
  }
};

TEST(TalkingRelay, ChangesWhileABatchWaitsJoinItAndAnOlderStreamGivesWay) {
  Delivered got;
  // A long period: everything told after the first batch waits for the
  // second, however slow the machine.
  TalkingRelay relay([&](uint64_t g, TalkingRelay::Batch b) { got.add(g, std::move(b)); }, 2s);
  relay.Tell(1, 5, true);
  auto b = got.waitFor(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].first, 1u);
  EXPECT_EQ(b[0].second, (TalkingRelay::Batch{{5, true}}));

  relay.Tell(1, 5, false);
  relay.Tell(1, 6, true);
  relay.Tell(1, 5, true);
  relay.Tell(1, 6, false);
  relay.Tell(1, 7, true);
  b = got.waitFor(2);
  ASSERT_EQ(b.size(), 2u) << "changes within one period came as more than one batch";
  EXPECT_EQ(b[1].second, (TalkingRelay::Batch{{5, true}, {6, false}, {7, true}}));

  // A new stream: what the old one told and was not handed over is dropped.
  relay.Tell(1, 8, true);
  relay.Tell(2, 9, true);
  b = got.waitFor(3);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2].first, 2u);
  EXPECT_EQ(b[2].second, (TalkingRelay::Batch{{9, true}}));
}

}  // namespace
}  // namespace tolvan
