/*
 * Translates key codes to names and back through one shared table, and carries those names in and
 * out of JSON strings. Codes are found by binary search in the table itself, names through a hash
 * map built from it on first use. The text and JSON forms are thin layers over these two lookups,
 * and the JSON quoting pair works on arbitrary strings, replacing bytes that are not valid UTF-8
 * instead of failing.
 */
#include "uiterm/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "uiterm/key_table.h"
#include "uiterm/utf8.h"

namespace uiterm {
namespace {

using detail::kKeyNames;

// The binary search relies on the table being in ascending order of value. lower_bound stops at
// the first entry not below v, so the equality test is what tells a hit from a gap.
const detail::KeyName* findByValue(uint32_t v) {
  auto it = std::lower_bound(kKeyNames.begin(), kKeyNames.end(), v,
                             [](const detail::KeyName& e, uint32_t x) { return e.value < x; });
  if (it == kKeyNames.end() || it->value != v) return nullptr;
  return &*it;
}

const std::array<Key, 141>& allKeys() {
  static const std::array<Key, 141> keys = [] {
    std::array<Key, 141> a{};
    for (size_t i = 0; i < kKeyNames.size(); ++i) a[i] = Key{kKeyNames[i].value};
    return a;
  }();
  return keys;
}

// Built once, on first use; function-local statics are initialised safely
// even when two threads get here first at the same time.
const std::unordered_map<std::string_view, uint32_t>& byName() {
  // The map's keys are views into the table's names, not copies. emplace keeps the first entry if
  // a name occurs twice.
  static const std::unordered_map<std::string_view, uint32_t> m = [] {
    std::unordered_map<std::string_view, uint32_t> r;
    r.reserve(kKeyNames.size());
    for (const auto& e : kKeyNames) r.emplace(e.name, e.value);
    return r;
  }();
  return m;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+4), or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t validUtf8At(std::string_view s, size_t i) {
  size_t j = i;
  const char32_t c = DecodeRune(s, j);
  // A decoding error advances by one byte, whereas a replacement character really present in the
  // text takes three, so the distance moved tells them apart.
  return (c == RuneError && j == i + 1) ? 0 : j - i;
}

}  // namespace

std::string Key::String() const {
  if (const auto* e = findByValue(value)) return std::string(e->name);
  // This fallback does not survive a round trip: KeyString knows table names only, so it rejects
  // "Key(999)".
  return fmt::format("Key({})", value);
}

bool IsAKey(Key k) { return findByValue(k.value) != nullptr; }

std::span<const Key> AllKeys() { return allKeys(); }

std::expected<Key, std::string> KeyString(std::string_view name) {
  const auto& m = byName();
  if (auto it = m.find(name); it != m.end()) return Key{it->second};
  return std::unexpected(fmt::format("{} does not belong to Key values", name));
}

std::string KeyMarshalText(Key k) { return k.String(); }

std::expected<Key, std::string> KeyUnmarshalText(std::string_view text) { return KeyString(text); }

std::string KeyMarshalJSON(Key k) { return JSONQuote(k.String()); }

std::expected<Key, std::string> KeyUnmarshalJSON(std::string_view json) {
  auto s = JSONUnquote(json);
  // The decoder's own reason is dropped in favour of this message. A well-formed string holding an
  // unknown name gets KeyString's error instead.
  if (!s) return std::unexpected(fmt::format("Key should be a string, got {}", json));
  return KeyString(*s);
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    const size_t n = validUtf8At(s, i);
    if (n == 0) {
      out += "\\ufffd";  // JSON text must be valid UTF-8
      // Moves on by a single byte, so each bad byte yields its own replacement and a valid
      // sequence right after it is kept.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

std::expected<std::string, std::string> JSONUnquote(std::string_view json) {
  size_t b = 0;
  size_t e = json.size();
  while (b < e && isJSONSpace(json[b])) ++b;
  while (e > b && isJSONSpace(json[e - 1])) --e;
  const std::string_view t = json.substr(b, e - b);
  // The size test also rejects a lone quote, which would otherwise count as both the opening and
  // the closing one.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::unexpected("not a JSON string");
  std::string out;
  out.reserve(t.size());
  const size_t end = t.size() - 1;  // index of the closing quote
  for (size_t i = 1; i < end;) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return std::unexpected("unescaped quote in JSON string");
    if (c < 0x20) return std::unexpected("control character in JSON string");
    if (c != '\\') {
      // The closing quote lies within t but is no continuation byte, so a sequence cut short in
      // front of it is invalid and cannot swallow it.
      const size_t n = validUtf8At(t, i);
      if (n == 0) {
        AppendRune(out, 0xFFFD);
        ++i;
      } else {
        out.append(t.substr(i, n));
        i += n;
      }
      continue;
    }
    // Catches a backslash right before the closing quote: in "ab\" the backslash is at index 3 and
    // end is 4, so nothing is left to escape.
    if (i + 1 >= end) return std::unexpected("unfinished escape in JSON string");
    const char x = t[i + 1];
    i += 2;
    switch (x) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // The closing quote is outside the digits' reach: hex4 reads only
        // the escape's own four characters within [1, end).
        const int32_t u = hex4(t.substr(0, end), i);
        if (u < 0) return std::unexpected("bad \\u escape in JSON string");
        i += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < end && t[i] == '\\' && t[i + 1] == 'u') {
          const int32_t lo = hex4(t.substr(0, end), i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            i += 6;
          }
        }
        AppendRune(out, cp);  // a lone surrogate becomes U+FFFD
        break;
      }
      default:
        return std::unexpected("bad escape in JSON string");
    }
  }
  return out;
}

}  // namespace uiterm
