#pragma once
// A jitter buffer for one speaker's voice: the consumer puts each packet as
// it arrives and asks, once per 10 ms round of its own clock, for what is
// due to play. It puts packets in the order of their sequence numbers,
// drops duplicates and packets that come after their frame was given up,
// and says how to fill a frame that is missing. It decodes nothing: the
// consumer does, with the decisions it hands out. One thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quorle/audio.h"

namespace quorle {

struct JitterCounts {
  uint64_t Played = 0;      // frames played from their own packet
  uint64_t Redundant = 0;   // lost frames rebuilt from the next packet's redundancy
  uint64_t Concealed = 0;   // lost frames concealed by the codec
  uint64_t Skipped = 0;     // lost frames beyond what concealment is worth (a long gap)
  uint64_t Late = 0;        // packets that came after their frame was given up
  uint64_t Duplicates = 0;  // packets already held or played
  uint64_t Restarts = 0;    // a sequence far from the one expected, taken as a new start
};

class JitterBuffer {
 public:
  using Item = std::shared_ptr<const AudioPacket>;
  enum class Kind {
    Play,       // packet's own frames
    Redundant,  // the missing frame, from packet's redundancy (packet is the next one)
    Conceal,    // the missing frame, by the codec's concealment (no packet)
  };
  struct Slot {
    Kind kind = Kind::Conceal;
    Item packet;
    // 10 ms frames the slot fills.
    int frames = 1;
  };
  // Frames held at most, ahead of the next to play (640 ms).
  static constexpr int kWindow = 64;
  // Rounds a gap is waited for at most.
  static constexpr int kMaxDelay = 10;
  // A gap of more frames than this is jumped, not concealed.
  static constexpr int kMaxConcealed = 5;
  // Rounds without a late packet before the wait for a gap shrinks by one.
  static constexpr int kShrinkAfter = 100;
  // Rounds with nothing held and nothing arriving after which a transmission
  // counts as over though its last frame never came.
  static constexpr int kIdleEnd = 30;
  // Rounds after a transmission's last frame in which a copy of one of its
  // frames still counts as a duplicate (the same voice by two routes).
  static constexpr int kDuplicateWindow = 10;

  // packet arrived in round now; it holds frames 10 ms frames (held to 1 to
  // 12) and, if redundancy, a copy of the frame before it.
  void Put(Item packet, int frames, bool redundancy, int64_t now);
  // What plays next, if anything is due in round now. starving: the
  // consumer's output runs dry this round, so a gap is filled at once
  // rather than waited for. With nothing held nothing is due: a frame that
  // is merely late delays the play-out (the consumer's output runs dry and
  // starts again when it comes), which is how the delay grows to the
  // jitter; concealing it instead would make it late for good.
  std::optional<Slot> Next(int64_t now, bool starving = false);

  // A transmission is in progress: its last frame has not played, and it
  // has not run dry for good.
  bool Active() const { return active_; }
  // Packets held.
  int Held() const { return held_; }
  // Frames held ahead of the next to play, the current play-out depth.
  int Depth() const;
  // Rounds a gap is now waited for before its frame is given up.
  int Delay() const { return delay_; }
  const JitterCounts& Counts() const { return counts_; }
  // Lets go of every packet held; the next one starts afresh.
  void Clear();
  // Clear, and gives back the memory of the window too (a speaker gone
  // quiet); what duplicates of the frames played looked like is forgotten.
  // True if there was a window to give back.
  bool Release();

 private:
  enum class State : uint8_t { Empty, Held, Played, Lost };
  struct Entry {
    int64_t seq = -1;
    State state = State::Empty;
    bool redundancy = false;
    uint8_t frames = 1;
    uint64_t hash = 0;
    int64_t arrived = 0;
    Item packet;
  };
  Entry& at(int64_t seq) { return (*ring_)[static_cast<uint64_t>(seq) % kWindow]; }
  const Entry& at(int64_t seq) const { return (*ring_)[static_cast<uint64_t>(seq) % kWindow]; }
  void start(int64_t seq);
  void dropHeld();

  // Made by the first packet: a speaker who is quiet holds none of it.
  std::unique_ptr<std::array<Entry, kWindow>> ring_;
  bool active_ = false;
  int64_t next_ = 0;
  int held_ = 0;
  int delay_ = 1;
  int64_t lastLate_ = 0;
  int64_t lastArrival_ = 0;
  int64_t endedAt_ = INT64_MIN / 2;
  JitterCounts counts_;
};

}  // namespace quorle
