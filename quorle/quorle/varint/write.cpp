#include <limits>

#include "quorle/varint/varint.h"

namespace quorle::varint {

namespace {
// Writes the n low bytes of v big-endian after the form byte.
size_t put(std::span<uint8_t> b, uint8_t first, uint64_t v, size_t n) {
  if (b.size() < n + 1) return 0;
  b[0] = first;
  for (size_t i = 0; i < n; ++i) b[n - i] = static_cast<uint8_t>(v >> (8 * i));
  return n + 1;
}
}  // namespace

size_t Encode(std::span<uint8_t> b, int64_t value) {
  if (value >= -4 && value <= -1) {
    if (b.empty()) return 0;
    b[0] = static_cast<uint8_t>(0xFC | (~value & 0x03));
    return 1;
  }
  if (value < -4) {
    // The most negative value has no positive counterpart to follow the prefix.
    if (value == std::numeric_limits<int64_t>::min() || b.empty()) return 0;
    const size_t n = Encode(b.subspan(1), -value);
    if (n == 0) return 0;
    b[0] = 0xF8;
    return n + 1;
  }
  const auto v = static_cast<uint64_t>(value);
  if (v <= 0x7F) return put(b, static_cast<uint8_t>(v), 0, 0);
  if (v <= 0x3FFF) return put(b, static_cast<uint8_t>(0x80 | (v >> 8)), v, 1);
  if (v <= 0x1FFFFF) return put(b, static_cast<uint8_t>(0xC0 | (v >> 16)), v, 2);
  if (v <= 0xFFFFFFF) return put(b, static_cast<uint8_t>(0xE0 | (v >> 24)), v, 3);
  if (v <= 0x7FFFFFFF) return put(b, 0xF0, v, 4);
  return put(b, 0xF4, v, 8);
}

}  // namespace quorle::varint
