#pragma once
// A shared_ptr that one thread replaces while others take copies of it: the
// client's encoder and voice target, the stream's voice observer.
//
// std::atomic<std::shared_ptr> says the same, but libstdc++ 12 releases the
// lock inside its load() with a relaxed order, so a load and a later store
// race on the stored pointer (ThreadSanitizer reports it, and rightly: no
// happens-before orders the two). A mutex gives the order for the same cost
// on these paths, which run once per frame at most.

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return value_;
  }

  // The value it replaces is let go after the lock: its destructor may be
  // the last owner's and do anything, reading this slot included.
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace base
