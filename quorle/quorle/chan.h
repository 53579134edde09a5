#pragma once
// A hand-over queue of capacity 0 between tasks: Send returns only once a
// receiver has taken the item. Close ends the queue: receivers drain nothing
// further and get nullopt, a pending or later Send returns false. Both sides
// may close, so a receiver that gives up (a dialer whose deadline passed)
// never leaves a sender waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorle {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver takes the value. False if the queue is (or gets)
  // closed before that; the value is then dropped.
  bool Send(T value) {
    std::unique_lock lk(mu_);
    senderCv_.wait(lk, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++put_;
    receiverCv_.notify_one();
    senderCv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // Blocks until a value arrives; nullopt once the queue is closed.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    receiverCv_.wait(lk, [&] { return closed_ || slot_.has_value(); });
    return takeLocked();
  }

  // As Recv, but gives up at the deadline (timedOut then says so).
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(const std::chrono::time_point<Clock, Dur>& deadline, bool* timedOut = nullptr) {
    std::unique_lock lk(mu_);
    const bool ready = receiverCv_.wait_until(lk, deadline, [&] { return closed_ || slot_.has_value(); });
    if (timedOut != nullptr) *timedOut = !ready;
    if (!ready) return std::nullopt;
    return takeLocked();
  }

  // As Recv, but also gives up when stop is requested.
  std::optional<T> RecvStoppable(std::stop_token st) {
    bool stopped = false;
    // Registered before the lock is taken: a stop already requested runs the
    // callback at once, and it takes the lock itself.
    std::stop_callback onStop(st, [&] {
      std::lock_guard g(mu_);
      stopped = true;
      receiverCv_.notify_all();
    });
    std::unique_lock lk(mu_);
    receiverCv_.wait(lk, [&] { return stopped || closed_ || slot_.has_value(); });
    if (stopped && !slot_.has_value()) return std::nullopt;
    return takeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    senderCv_.notify_all();
    receiverCv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    ++taken_;
    // The sender waiting for its hand-over and the next one waiting for the
    // slot both wait here.
    senderCv_.notify_all();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable senderCv_;
  std::condition_variable receiverCv_;
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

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
