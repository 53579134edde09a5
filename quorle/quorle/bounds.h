#pragma once
// Bounds on what one server can make the client hold. Under the frame
// limit, the smallest repeated entries of a message would become millions of
// records; the mirrored maps would grow with every new id. Past a bound the
// rest is dropped and counted in Client::Dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorle {

// List entries one message may carry, all lists of it together (the
// repeated fields at every level, and fields the schema does not know).
inline constexpr size_t kMaxListEntries = 65536;
// Users and channels mirrored; context actions offered.
inline constexpr size_t kMaxUsers = 100000;
inline constexpr size_t kMaxChannels = 100000;
inline constexpr size_t kMaxContextActions = 1024;

// What was left out for a bound, counted since the client was made. Written
// by the read task, read by anyone.
struct DroppedCounts {
  std::atomic<uint64_t> ListEntries{0};
  std::atomic<uint64_t> Users{0};
  std::atomic<uint64_t> Channels{0};
  std::atomic<uint64_t> ContextActions{0};
};

}  // namespace quorle
