#include "quorle/jitter.h"

#include <algorithm>
#include <span>

namespace quorle {
namespace {

// Sequence numbers come from outside: any 64-bit value, so differences are
// taken modulo 2^64 rather than overflowing.
int64_t seqDiff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// What tells a duplicate from a new transmission that reuses its numbers.
uint64_t contentHash(const AudioPacket& p) {
  std::span<const uint8_t> bytes = p.Frame;
  if (bytes.empty()) {
    bytes = std::span(reinterpret_cast<const uint8_t*>(p.AudioBuffer.data()),
                      p.AudioBuffer.size() * sizeof(int16_t));
  }
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h ^ (p.Terminator ? 1 : 0);
}

}  // namespace

void JitterBuffer::start(int64_t seq) {
  dropHeld();
  // What the frames of the transmission before looked like is no guide to
  // this one's: it numbers from 0 again, maybe with the same bytes.
  for (Entry& e : *ring_) e.state = State::Empty;
  active_ = true;
  next_ = seq;
}

void JitterBuffer::dropHeld() {
  if (held_ == 0) return;
  for (Entry& e : *ring_) {
    if (e.state != State::Held) continue;
    e.state = State::Empty;
    e.packet.reset();
  }
  held_ = 0;
}

void JitterBuffer::Clear() {
  dropHeld();
  active_ = false;
}

bool JitterBuffer::Release() {
  Clear();
  if (!ring_) return false;
  ring_.reset();
  return true;
}

void JitterBuffer::Put(Item packet, int frames, bool redundancy, int64_t now) {
  if (!packet) return;
  if (!ring_) ring_ = std::make_unique<std::array<Entry, kWindow>>();
  const int64_t seq = packet->Sequence;
  const uint64_t hash = contentHash(*packet);
  Entry& e = at(seq);
  // Once a transmission is over, the next one numbers its frames from 0
  // again and may well begin with the same bytes (silence, a test tone):
  // only soon after the end is such a frame a duplicate of the old one.
  const bool recent = active_ || now - endedAt_ <= kDuplicateWindow;
  if (recent && e.seq == seq && e.hash == hash && e.state != State::Empty && e.state != State::Lost) {
    ++counts_.Duplicates;
    return;
  }
  if (active_ && held_ == 0 && now - lastArrival_ > kIdleEnd) {
    // The end of the last transmission was lost; this is a new one.
    Clear();
  }
  lastArrival_ = now;
  if (!active_) {
    start(seq);
  } else {
    const int64_t d = seqDiff(seq, next_);
    if (d < 0 && d > -kWindow) {
      // Its frame was played or given up already.
      ++counts_.Late;
      delay_ = std::min(delay_ + 1, kMaxDelay);
      lastLate_ = now;
      return;
    }
    if (d < 0 || d >= kWindow) {
      // Far from what was expected: the sender started again (every
      // transmission starts at 0) or jumped.
      ++counts_.Restarts;
      start(seq);
    }
  }
  if (e.state == State::Held) --held_;  // not reached: it would lie behind next_
  e = Entry{seq,  State::Held, redundancy,       static_cast<uint8_t>(std::clamp(frames, 1, 12)),
            hash, now,         std::move(packet)};
  ++held_;
}

int JitterBuffer::Depth() const {
  if (!active_ || held_ == 0) return 0;
  int last = 0;
  for (int d = 0; d < kWindow; ++d) {
    const Entry& e = at(next_ + d);
    if (e.state == State::Held && e.seq == next_ + d) last = d + e.frames;
  }
  return last;
}

std::optional<JitterBuffer::Slot> JitterBuffer::Next(int64_t now, bool starving) {
  if (!active_) return std::nullopt;
  if (delay_ > 1 && now - lastLate_ >= kShrinkAfter) {
    --delay_;
    lastLate_ = now;
  }
  Entry& e = at(next_);
  if (e.state == State::Held && e.seq == next_) {
    Slot s{Kind::Play, std::move(e.packet), e.frames};
    e.state = State::Played;
    --held_;
    // A packet of several frames covers the numbers after its own: what was
    // held under those is behind the play-out point now and never plays.
    for (int d = 1; d < e.frames; ++d) {
      Entry& covered = at(next_ + d);
      if (covered.state == State::Held && covered.seq == next_ + d) {
        covered.state = State::Played;
        covered.packet.reset();
        --held_;
      }
    }
    next_ += e.frames;
    ++counts_.Played;
    if (s.packet->Terminator) {
      Clear();
      endedAt_ = now;
    }
    return s;
  }
  if (held_ == 0) {
    // Nothing came for a while: the transmission's end was lost.
    if (now - lastArrival_ > kIdleEnd) Clear();
    return std::nullopt;
  }
  // A gap: frame next_ is missing and a later one is here.
  int gap = 1;
  while (gap < kWindow && !(at(next_ + gap).state == State::Held && at(next_ + gap).seq == next_ + gap))
    ++gap;
  if (gap == kWindow) {
    // Nothing held lies ahead (what is held is behind the play-out point):
    // no frame will fill the gap, so what is held goes.
    dropHeld();
    return std::nullopt;
  }
  const Entry& later = at(next_ + gap);
  if (!starving && now - later.arrived < delay_) return std::nullopt;
  if (gap > kMaxConcealed) {
    counts_.Skipped += static_cast<uint64_t>(gap);
    next_ += gap;
    return Next(now, starving);
  }
  Slot s;
  if (gap == 1 && later.redundancy) {
    s = Slot{Kind::Redundant, later.packet, 1};
    ++counts_.Redundant;
  } else {
    s = Slot{Kind::Conceal, nullptr, 1};
    ++counts_.Concealed;
  }
  e = Entry{next_, State::Lost, false, 1, 0, now, nullptr};
  ++next_;
  return s;
}

}  // namespace quorle
