/*
 * Tell merges changes into a map under the mutex; the task swaps that map out and delivers it with
 * the mutex released, so a slow delivery doesn't hold up the caller. The generation travels with
 * the batch, which lets the receiver drop changes of an older stream.
 */
#include "tolvan/session/talking.h"

namespace tolvan {

TalkingRelay::TalkingRelay(Deliver deliver, std::chrono::milliseconds every)
    : deliver_(std::move(deliver)), every_(every) {
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

TalkingRelay::~TalkingRelay() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void TalkingRelay::Tell(uint64_t generation, uint32_t session, bool talking) {
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) {
      pending_.clear();
      generation_ = generation;
    }
    pending_[session] = talking;
  }
  cv_.notify_one();
}

void TalkingRelay::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto nextAllowed = Clock::now();
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    cv_.wait(lk, stop, [&] { return !pending_.empty(); });
    if (stop.stop_requested()) break;
    // At most one batch per period: changes that come meanwhile join it.
    cv_.wait_until(lk, stop, nextAllowed, [] { return false; });
    if (stop.stop_requested()) break;
    Batch batch;
    batch.swap(pending_);
    const uint64_t generation = generation_;
    lk.unlock();
    deliver_(generation, std::move(batch));
    // Counted from the end of a delivery; after a longer silence the time has passed and the next
    // change goes out at once.
    nextAllowed = Clock::now() + every_;
    lk.lock();
  }
}

}  // namespace tolvan
