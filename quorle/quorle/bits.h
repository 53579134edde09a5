#pragma once
// Change-type sets: signed integers with Has, true when every bit of the
// argument is set.
#include <cstdint>

namespace quorle {

template <class Tag>
struct BitSet {
  int64_t value = 0;
  constexpr BitSet() = default;
  constexpr BitSet(int64_t v) : value(v) {}  // NOLINT: constants convert
  constexpr bool Has(BitSet o) const { return (value & o.value) == o.value; }
  constexpr BitSet operator|(BitSet o) const { return BitSet(value | o.value); }
  constexpr BitSet& operator|=(BitSet o) {
    value |= o.value;
    return *this;
  }
  constexpr bool operator==(const BitSet&) const = default;
  constexpr explicit operator int64_t() const { return value; }
};

}  // namespace quorle
