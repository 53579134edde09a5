#pragma once
// Hand-over between threads without buffering: Send returns once the
// receiver has taken the item. The event loop waits on several of these at
// once; a queue tells it about a new item through a Wakeup.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace uiterm {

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
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Blocks until a receiver takes the value. False when the queue is closed
  // (or gets closed) before that, or stop is requested; the value is dropped.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [&] { return closed_ || !slot_.has_value(); }) || closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++put_;
    if (watcher_) watcher_->Signal();
    cv_.wait(lk, stop, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Still ours: nobody took it. Count it as gone so that the next
    // sender's ticket is matched by its own hand-over.
    slot_.reset();
    taken_ = ticket;
    cv_.notify_all();
    return false;
  }

  // The waiting value, if any; never blocks.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes and fails every pending and later Send.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }

  // The Wakeup to signal when a value arrives (nullptr for none).
  void Watch(Wakeup* w) {
    std::lock_guard lk(mu_);
    watcher_ = w;
    if (w && slot_) w->Signal();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  Wakeup* watcher_ = nullptr;
};

}  // namespace uiterm
