#pragma once
// The client's state lock: a reader/writer lock whose writer side may be
// released by a different task than the one that took it (the last reader
// out releases it), hence a binary semaphore rather than a mutex.

#include <condition_variable>
#include <mutex>

namespace quorle {

class rpwMutex {
 public:
  void Lock() { w_.acquire(); }
  void Unlock() { w_.release(); }
  void RLock() {
    std::lock_guard lk(r_);
    if (n_++ == 0) w_.acquire();
  }
  void RUnlock() {
    std::lock_guard lk(r_);
    if (--n_ == 0) w_.release();
  }

 private:
  // A binary semaphore. Not std::binary_semaphore: libstdc++ 12's release
  // makes a futex system call every time, waiter or not, and the datagram
  // task takes the reader side for every voice packet.
  class Gate {
   public:
    void acquire() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return free_; });
      free_ = false;
    }
    void release() {
      {
        std::lock_guard lk(mu_);
        free_ = true;
      }
      cv_.notify_one();  // no system call while nobody waits
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool free_ = true;
  };
  Gate w_;
  std::mutex r_;
  int n_ = 0;
};

// Scoped holders, so an early return always releases.
class WriteLock {
 public:
  explicit WriteLock(rpwMutex& m) : m_(&m) { m_->Lock(); }
  ~WriteLock() {
    if (m_ != nullptr) m_->Unlock();
  }
  void Release() {
    if (m_ != nullptr) {
      m_->Unlock();
      m_ = nullptr;
    }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  rpwMutex* m_;
};

class ReadLock {
 public:
  explicit ReadLock(rpwMutex& m) : m_(m) { m_.RLock(); }
  ~ReadLock() { m_.RUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  rpwMutex& m_;
};

}  // namespace quorle
