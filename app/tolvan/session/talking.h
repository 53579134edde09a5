#pragma once
// Who is talking: the audio stream's player thread tells each voice that
// begins or ends; the relay gathers the changes and hands them to the loop
// in one batch at most every `every` (100 ms), so a room full of speakers
// costs the screen at most ten redraws a second, and the player never waits
// for the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tolvan {

class TalkingRelay {
 public:
  // Session -> talking now, for one stream (its generation).
  using Batch = std::unordered_map<uint32_t, bool>;
  // Called on the relay's task; must not block (it posts to the loop).
  using Deliver = std::function<void(uint64_t generation, Batch batch)>;

  explicit TalkingRelay(Deliver deliver, std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~TalkingRelay();  // stops and joins the task; changes not yet handed over are dropped
  TalkingRelay(const TalkingRelay&) = delete;
  TalkingRelay& operator=(const TalkingRelay&) = delete;

  // Any thread (the player's). Changes of another generation than the
  // waiting ones replace them: they belong to a stream that is gone. Only
  // the last change of each user counts, so what waits is bounded by the
  // number of users.
  void Tell(uint64_t generation, uint32_t session, bool talking);

 private:
  void run(std::stop_token stop);

  Deliver deliver_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
  Batch pending_;
  std::jthread task_;
};

}  // namespace tolvan
