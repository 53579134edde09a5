#pragma once
// What the companion plays back: each speaker's voice gathered into takes.
// A take ends after a pause, or when it reaches its longest; it is then
// played back whole. No I/O and no clock of its own: the caller says what
// time it is, so the rules are tested with tables.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace companion {

using Clock = std::chrono::steady_clock;

struct Take {
  uint32_t session = 0;       // who spoke
  std::vector<int16_t> mono;  // 48 kHz mono samples
};

class Takes {
 public:
  // A pause this long ends a take.
  static constexpr std::chrono::milliseconds kPause{400};
  // At most this much of one take is kept (15 s of 48 kHz mono); the take
  // ends there.
  static constexpr size_t kMaxSamples = size_t{48000} * 15;

  // A decoded frame of session at time now: interleaved stereo (what the
  // decoder gives) folded to mono.
  void Add(uint32_t session, std::span<const int16_t> stereo, Clock::time_point now);
  // The oldest take that has ended by now (a pause since its last frame, or
  // full); nullopt if none has.
  std::optional<Take> Finished(Clock::time_point now);
  // Takes still being gathered.
  size_t Open() const { return open_.size(); }

 private:
  struct Gathering {
    std::vector<int16_t> mono;
    Clock::time_point last;
  };
  std::map<uint32_t, Gathering> open_;
};

// The companion's first chat line on joining.
std::string Greeting(const std::string& ownName);
// The answer to a chat line (HTML as it arrived); empty for none (an empty
// line). The line is quoted back without its markup and cut to a bounded
// length, so a long or hostile line makes a short, plain answer.
std::string Answer(const std::string& senderName, const std::string& html);

}  // namespace companion
