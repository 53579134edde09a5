#pragma once
// The protocol's variable-length integers (used inside voice packets).
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace quorle::varint {

// Writes value at the start of b; the number of bytes written, 0 if it does
// not fit (or has no encoding).
size_t Encode(std::span<uint8_t> b, int64_t value);
// (value, bytes read); bytes read 0 means no valid varint at the start of b.
std::pair<int64_t, size_t> Decode(std::span<const uint8_t> b);

}  // namespace quorle::varint
