/*
 * Provides two kinds of in-memory Stream: a connected pair and a reader over fixed bytes. The two
 * ends of a pair share one Shared, which has a byte queue for each direction; Write appends to the
 * peer's queue, and Read blocks until its own queue has bytes, the pair is closed or the deadline
 * passes. One mutex guards the queues, the closed flag and each end's deadline.
 */
#include "testing/memstream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace quorle {
namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> toA, toB;
  bool closed = false;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> s, bool isA) : s_(std::move(s)), isA_(isA) {}
  ~PipeEnd() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    auto& in = isA_ ? s_->toA : s_->toB;
    auto ready = [&] { return s_->closed || !in.empty(); };
    if (deadline_) {
      // wait_until returns the predicate's value, so bytes already queued are read even after the
      // deadline.
      if (!s_->cv.wait_until(lk, *deadline_, ready)) return Fail(ErrDeadline);
    } else {
      s_->cv.wait(lk, ready);
    }
    // Bytes written before Close are still delivered: with 5 queued and a 3-byte buffer, reads
    // return 3, then 2, then end of stream.
    if (in.empty()) return Fail(s_->closed ? ErrEndOfStream : ErrConnClosed);
    const size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Status Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return Fail(ErrConnClosed);
    auto& out = isA_ ? s_->toB : s_->toA;
    out.insert(out.end(), buf.begin(), buf.end());
    // Both ends wait on the same cv, so waking just one waiter could pick the wrong end.
    s_->cv.notify_all();
    return {};
  }

  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  // Does not wake a Read that is already waiting, so set the deadline first.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    std::lock_guard lk(s_->mu);
    deadline_ = t;
  }

 private:
  std::shared_ptr<Shared> s_;
  bool isA_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class Bytes final : public Stream {
 public:
  explicit Bytes(std::vector<uint8_t> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_ || pos_ >= b_.size()) return Fail(ErrEndOfStream);
    const size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Discards the data and reports success, even after Close.
  Status Write(std::span<const uint8_t>) override { return {}; }
  void Close() override { closed_ = true; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
  // Atomic so that Close may come from another thread; pos_ is not, so use one reader at a time.
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MemoryPipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_unique<PipeEnd>(s, true), std::make_unique<PipeEnd>(s, false)};
}

std::unique_ptr<Stream> BytesStream(std::vector<uint8_t> bytes) {
  return std::make_unique<Bytes>(std::move(bytes));
}

}  // namespace quorle
