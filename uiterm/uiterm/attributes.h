#pragma once
// Cell attributes: one colour in the low bits plus any of the style flags.
// Flags count only in a foreground attribute.

#include <cstdint>

namespace uiterm {

using Attribute = int32_t;

inline constexpr Attribute ColorDefault = 0;
inline constexpr Attribute ColorBlack = 1;
inline constexpr Attribute ColorRed = 2;
inline constexpr Attribute ColorGreen = 3;
inline constexpr Attribute ColorYellow = 4;
inline constexpr Attribute ColorBlue = 5;
inline constexpr Attribute ColorMagenta = 6;
inline constexpr Attribute ColorCyan = 7;
inline constexpr Attribute ColorWhite = 8;

inline constexpr Attribute AttrBold = 0x10;
inline constexpr Attribute AttrUnderline = 0x20;
inline constexpr Attribute AttrReverse = 0x40;

// The colour part of an attribute; a value outside 0..8 names no colour and
// is taken as the default.
constexpr Attribute ColorOf(Attribute a) {
  const Attribute c = a & 0x0F;
  return c <= ColorWhite ? c : ColorDefault;
}

}  // namespace uiterm
