/*
 * Checks a channel that hands each value straight from sender to receiver: Send blocks until its
 * value is taken, and Close, a deadline or a stop request frees a blocked call. Where two sides
 * are needed, one runs on a second thread that is joined before the channel is destroyed.
 */
#include "quorle/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorle {
namespace {

using namespace std::chrono_literals;

TEST(Chan, SendReturnsOnlyOnceTaken) {
  Chan<int> c;
  std::atomic<bool> sent{false};
  std::thread s([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_EQ(c.Recv(), 7);
  s.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, ValuesArriveInOrderFromOneSender) {
  Chan<int> c;
  std::thread s([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c.Send(i));
    // Send has returned for 999 by now, so closing loses no value and only ends the reader's loop.
    c.Close();
  });
  int want = 0;
  while (auto v = c.Recv()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 1000);
  s.join();
}

TEST(Chan, CloseReleasesEitherSide) {
  Chan<int> c;
  std::thread s([&] { EXPECT_FALSE(c.Send(1)); });  // a receiver that gives up
  std::this_thread::sleep_for(20ms);
  c.Close();
  s.join();
  EXPECT_FALSE(c.Send(2));
  EXPECT_EQ(c.Recv(), std::nullopt);

  Chan<int> d;
  std::thread r([&] { EXPECT_EQ(d.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  d.Close();
  r.join();
}

TEST(Chan, RecvUntilAndStop) {
  Chan<int> c;
  bool timedOut = false;
  // timedOut is needed because nullopt alone could also mean a closed channel.
  EXPECT_EQ(c.RecvUntil(std::chrono::steady_clock::now() + 20ms, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(c.RecvStoppable(already.get_token()), std::nullopt);

  std::stop_source later;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_EQ(c.RecvStoppable(later.get_token()), std::nullopt);
  stopper.join();
}

}  // namespace
}  // namespace quorle
