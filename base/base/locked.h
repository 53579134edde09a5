#pragma once
// A value that several threads read and replace, under a small lock of its
// own. It stands in for std::atomic<std::shared_ptr<T>> and
// std::atomic<std::weak_ptr<T>>: libstdc++ 12 releases that type's internal
// lock with a relaxed store at the end of a load, so a load and a later store
// of the same object are not ordered, which is a data race by the language's
// rules (and ThreadSanitizer reports it whenever a reader and a writer meet).

#include <mutex>
#include <utility>

namespace base {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  // The old value is let go outside the lock: dropping the last reference to
  // an object may run code that reads this one again.
  void store(T v) { (void)exchange(std::move(v)); }
  T exchange(T v) {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::move(v));
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace base
