#pragma once
// The library's hand-overs between tasks: Chan (capacity 0, shared with the
// toolkit through the base library; see base/chan.h) and Latch.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/chan.h"

namespace quorle {

template <class T>
using Chan = base::Chan<T>;

// A signal that is raised once and then stays raised (a closed channel that
// carries no values).
class Latch {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True if closed before the deadline.
  template <class Clock, class Dur>
  bool WaitUntil(const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return closed_; });
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  // True once closed; false if st asked for a stop first.
  bool Wait(std::stop_token st) {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, st, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace quorle
