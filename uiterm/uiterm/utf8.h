#pragma once
// UTF-8 as the views read it: a byte that does not begin a valid sequence is
// one character, U+FFFD. How characters map to cells is width.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uiterm {

inline constexpr char32_t RuneError = 0xFFFD;  // base::utf8::kReplacement

namespace detail {
char32_t decodeMultiByte(std::string_view s, size_t& i);
}

// Decodes the character at s[i] and advances i past it (one byte for an
// invalid sequence). i must be < s.size().
inline char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return detail::decodeMultiByte(s, i);
}

// Number of characters in s.
size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of c; surrogates and values above U+10FFFF are
// encoded as U+FFFD.
void AppendRune(std::string& out, char32_t c);

// The character a cell shows for c. Control characters would reach the
// terminal as commands (a chat message carrying ESC ] 52 could rewrite the
// clipboard, a CSI could move the cursor or rewrite the screen), so C0
// controls and DEL show as their Unicode control pictures (U+2400..U+2421)
// and C1 controls, surrogates and non-characters beyond U+10FFFF as U+FFFD.
constexpr char32_t DisplayRune(char32_t c) {
  if (c < 0x20) return 0x2400 + c;
  if (c == 0x7F) return 0x2421;
  if (c >= 0x80 && c <= 0x9F) return RuneError;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return RuneError;
  return c;
}

}  // namespace uiterm
