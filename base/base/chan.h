#pragma once
// A hand-over of capacity 0 between threads: Send returns only once a
// receiver has taken the item. Close ends it: receivers get nullopt, a pending
// or later Send returns false. Either side may close, so a receiver that gives
// up (a dialer whose deadline passed) never leaves a sender waiting. A loop
// that waits on several sources at once has each tell it of a new item
// through a Wakeup.
//
// The protocol library knows it as quorle::Chan, the toolkit as
// uiterm::Rendezvous.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

// A change counter that one thread waits on and any thread bumps.
class Wakeup {
 public:
  uint64_t Epoch() {
    std::lock_guard lk(mu_);
    return epoch_;
  }
  void Signal() {
    std::lock_guard lk(mu_);
    ++epoch_;
    cv_.notify_all();
  }
  // Returns once the epoch differs from `seen`.
  void WaitChange(uint64_t seen) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return epoch_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver takes the value. False when the queue is closed
  // (or gets closed) before that, or stop is requested; the value is dropped.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [&] { return closed_ || !slot_.has_value(); }) || closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++put_;
    cv_.notify_all();
    if (watcher_ != nullptr) watcher_->Signal();
    cv_.wait(lk, stop, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Still ours: nobody took it. Count it as gone so that the next
    // sender's ticket is matched by its own hand-over.
    slot_.reset();
    taken_ = ticket;
    cv_.notify_all();
    return false;
  }

  // Blocks until a value arrives; nullopt once the queue is closed.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || slot_.has_value(); });
    return takeLocked();
  }

  // As Recv, but gives up at the deadline (timedOut then says so).
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(const std::chrono::time_point<Clock, Dur>& deadline, bool* timedOut = nullptr) {
    std::unique_lock lk(mu_);
    const bool ready = cv_.wait_until(lk, deadline, [&] { return closed_ || slot_.has_value(); });
    if (timedOut != nullptr) *timedOut = !ready;
    if (!ready) return std::nullopt;
    return takeLocked();
  }

  // As Recv, but also gives up when stop is requested.
  std::optional<T> RecvStoppable(std::stop_token st) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return closed_ || slot_.has_value(); });
    return takeLocked();
  }

  // The waiting value, if any; never blocks.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Wakes and fails every pending and later Send.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Takes values again after a Close (the toolkit's loop runs more than once).
  void Reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }

  // The Wakeup to signal when a value arrives (nullptr for none).
  void Watch(Wakeup* w) {
    std::lock_guard lk(mu_);
    watcher_ = w;
    if (w != nullptr && slot_.has_value()) w->Signal();
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    ++taken_;
    // The sender waiting for its hand-over and the next one waiting for the
    // slot both wait on the one condition.
    cv_.notify_all();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  Wakeup* watcher_ = nullptr;
};

}  // namespace base
