// The stop wake: a task blocked in poll() on it ends when its stop is requested.
#include "base/stop_wake.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

bool readable(const StopWake& w, int timeoutMs) {
  pollfd fd{w.fd(), POLLIN, 0};
  return ::poll(&fd, 1, timeoutMs) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(StopWake, AStopEndsAWaitThatHasNoTimeLimit) {
  StopWake wake;
  ASSERT_TRUE(wake.valid()) << wake.error();
  EXPECT_FALSE(readable(wake, 0));
  std::atomic<bool> woke{false};
  std::jthread task([&](std::stop_token stop) {
    const auto onStop = wake.OnStop(stop);
    woke = readable(wake, -1);
  });
  task.request_stop();
  task.join();
  EXPECT_TRUE(woke);
  // It stays readable: every later wait ends at once too.
  EXPECT_TRUE(readable(wake, 0));
}

TEST(StopWake, AStopRequestedBeforehandWakesAtOnceAndWakeWorksWithoutOne) {
  StopWake early;
  std::stop_source source;
  source.request_stop();
  const auto onStop = early.OnStop(source.get_token());
  EXPECT_TRUE(readable(early, 0));

  StopWake manual;
  EXPECT_FALSE(readable(manual, 0));
  manual.Wake();
  EXPECT_TRUE(readable(manual, 0));
}

}  // namespace
}  // namespace base
