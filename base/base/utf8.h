#pragma once
// UTF-8 for every library: the one decoder and encoder, and the white space
// trim the program's texts and the command FIFO share. Header-only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// A character read from a text: its code point and the bytes it took.
struct Decoded {
  char32_t cp;
  size_t size;
};

// The well-formed sequence at s[i], or nullopt for a byte that begins none:
// a stray continuation byte, a cut sequence, an overlong form, a surrogate,
// or a value above U+10FFFF. i must be < s.size().
constexpr std::optional<Decoded> Decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < n) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, n};
}

// Appends the encoding of cp; a surrogate or a value above U+10FFFF (which
// UTF-8 cannot carry) is appended as U+FFFD.
inline void Append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// White space as Go's unicode.IsSpace has it: ASCII's and the other Unicode
// space characters (Latin-1's NEL and no-break space, the Ogham mark, the
// en quad to the hair space, the line and paragraph separators, the narrow
// no-break, medium mathematical and ideographic spaces).
constexpr bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text without white space at either end. Bytes that are not UTF-8 are
// never white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = Decode(s, 0);
    if (!d || !IsSpace(d->cp)) break;
    s.remove_prefix(d->size);
  }
  // From the end: white space takes at most three bytes.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      const auto d = Decode(s, s.size() - n);
      if (d && d->size == n && IsSpace(d->cp)) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace base::utf8
