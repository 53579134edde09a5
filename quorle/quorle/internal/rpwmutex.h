#pragma once
// The client's state lock: a reader/writer lock whose writer side may be
// released by a different task than the one that took it (the last reader
// out releases it), hence a binary semaphore rather than a mutex.

#include <mutex>
#include <semaphore>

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
  std::binary_semaphore w_{1};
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
