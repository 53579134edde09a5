#include "quorle/varint/varint.h"

namespace quorle::varint {

namespace {
uint64_t bigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}
}  // namespace

std::pair<int64_t, size_t> Decode(std::span<const uint8_t> b) {
  if (b.empty()) return {0, 0};
  const uint8_t first = b[0];
  const size_t n = b.size();
  if (first < 0x80) return {first, 1};
  if ((first & 0xC0) == 0x80) {
    if (n < 2) return {0, 0};
    return {static_cast<int64_t>((uint64_t{first & 0x3Fu} << 8) | b[1]), 2};
  }
  if ((first & 0xE0) == 0xC0) {
    if (n < 3) return {0, 0};
    return {static_cast<int64_t>((uint64_t{first & 0x1Fu} << 16) | bigEndian(b.subspan(1, 2))), 3};
  }
  if ((first & 0xF0) == 0xE0) {
    if (n < 4) return {0, 0};
    return {static_cast<int64_t>((uint64_t{first & 0x0Fu} << 24) | bigEndian(b.subspan(1, 3))), 4};
  }
  switch (first & 0xFC) {
    case 0xF0:
      if (n < 5) return {0, 0};
      return {static_cast<int64_t>(bigEndian(b.subspan(1, 4))), 5};
    case 0xF4:
      if (n < 9) return {0, 0};
      return {static_cast<int64_t>(bigEndian(b.subspan(1, 8))), 9};
    case 0xF8: {
      // Iterate rather than recurse: a long run of F8 prefixes is legal input
      // and must not grow the stack with its length.
      size_t prefixes = 0;
      while (prefixes < n && (b[prefixes] & 0xFC) == 0xF8) ++prefixes;
      auto [v, read] = Decode(b.subspan(prefixes));
      if (read == 0) return {0, 0};
      // Negating in unsigned arithmetic keeps INT64_MIN (a 9-byte form) defined.
      uint64_t u = static_cast<uint64_t>(v);
      if (prefixes % 2 == 1) u = 0 - u;
      return {static_cast<int64_t>(u), read + prefixes};
    }
    default:  // 0xFC: 111111xx
      return {static_cast<int64_t>(~static_cast<uint64_t>(first & 0x03)), 1};
  }
}

}  // namespace quorle::varint
