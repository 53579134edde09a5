/*
 * Checks that a blocking hand-over between threads ends in one of two ways: the value is taken and
 * Send returns true, or Close or a stop request refuses it and Send returns false. Senders run on
 * std::async threads because Send waits for that outcome, while the test thread takes values by
 * polling.
 */
#include "uiterm/queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace uiterm {
namespace {

// Polls until the value arrives (a fault fails after a bound, not hangs).
std::optional<std::string> recv(Rendezvous<std::string>& q) {
  // 5000 tries with a 1 ms sleep after each miss give a sender at least five seconds.
  for (int i = 0; i < 5000; ++i) {
    if (auto v = q.TryRecv()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(RendezvousTest, SendReturnsOnceTheValueIsTaken) {
  Rendezvous<std::string> q;
  Wakeup wake;
  q.Watch(&wake);
  // Read after Watch and before the sender starts, so a later difference comes from the hand-over,
  // not from registering.
  const uint64_t before = wake.Epoch();
  EXPECT_FALSE(q.TryRecv().has_value());
  auto sent = std::async(std::launch::async, [&] { return q.Send("one"); });
  auto v = recv(q);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "one");
  EXPECT_TRUE(sent.get());
  EXPECT_NE(wake.Epoch(), before) << "the watcher was not told";
  EXPECT_FALSE(q.TryRecv().has_value()) << "a value was taken twice";
}

TEST(RendezvousTest, SendersQueueUpOneAtATime) {
  Rendezvous<std::string> q;
  auto a = std::async(std::launch::async, [&] { return q.Send("a"); });
  auto b = std::async(std::launch::async, [&] { return q.Send("b"); });
  auto first = recv(q);
  auto second = recv(q);
  ASSERT_TRUE(first && second);
  // The two threads race, so either value may come first; only a repeat would be wrong.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(RendezvousTest, CloseAndStopReleaseAWaitingSender) {
  {
    Rendezvous<std::string> q;
    auto sent = std::async(std::launch::async, [&] { return q.Send("lost"); });
    // Wait until the value is on offer, then close instead of taking it.
    Wakeup wake;
    // Must be read before Watch: a signal sent during registration then already counts as a
    // change, and WaitChange returns.
    const uint64_t seen = wake.Epoch();
    q.Watch(&wake);  // signals at once if the value is already there
    wake.WaitChange(seen);
    q.Close();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    EXPECT_FALSE(q.TryRecv().has_value()) << "a refused value stayed in the queue";
    EXPECT_FALSE(q.Send("after close"));
    q.Reopen();
    auto again = std::async(std::launch::async, [&] { return q.Send("again"); });
    EXPECT_EQ(recv(q).value_or(""), "again");
    EXPECT_TRUE(again.get());
  }
  {
    Rendezvous<std::string> q;
    std::stop_source stop;
    auto sent = std::async(std::launch::async, [&] { return q.Send("x", stop.get_token()); });
    // The stop may come before or after Send begins to wait; both must yield false.
    stop.request_stop();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    EXPECT_FALSE(q.TryRecv().has_value());
  }
}

}  // namespace
}  // namespace uiterm
