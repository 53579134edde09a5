#include "tolvan/text/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace tolvan {

namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity kEntities[] = {
#include "tolvan/text/html_entities.inc"
};

// Binary search needs the generator's byte order; check it once at compile
// time rather than trust the file.
constexpr bool sortedByName() {
  for (size_t i = 1; i < std::size(kEntities); ++i)
    if (!(kEntities[i - 1].name < kEntities[i].name)) return false;
  return true;
}
static_assert(sortedByName());

const Entity* findEntity(std::string_view name) {
  const auto* end = std::end(kEntities);
  const auto* it = std::lower_bound(std::begin(kEntities), end, name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Numeric references whose number the standard replaces: NUL, CR, and the
// C1 range read as Windows-1252 (five of them have no such character and
// stay as they are).
constexpr std::array<uint32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint32_t numericReplacement(uint64_t n, bool tooBig) {
  if (tooBig || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n == 0) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return kC1[n - 0x80];
  return static_cast<uint32_t>(n);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that end the name of a named reference.
bool endsName(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

// Decodes the reference starting at text[i] == '&'. Appends its result and
// returns the index after it, or returns i when nothing there is a
// reference (the caller then copies the '&').
size_t decodeAt(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const size_t digits = j;
    uint64_t n = 0;
    bool tooBig = false;
    for (; j < text.size(); ++j) {
      const int d = hex ? hexValue(text[j]) : (isDigit(text[j]) ? text[j] - '0' : -1);
      if (d < 0) break;
      n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (n > 0x10FFFF) {
        tooBig = true;
        n = 0x110000;  // keeps the product from overflowing on long runs
      }
    }
    if (j == digits) return i;
    if (j < text.size() && text[j] == ';') ++j;
    base::utf8::Append(out, numericReplacement(n, tooBig));
    return j;
  }
  // A named reference: the run of name characters, with a ';' after it.
  // Names are ASCII and at most 32 bytes with their ';', so the standard's
  // cap on the run's length never changes what matches.
  size_t end = j;
  while (end < text.size() && !endsName(text[end])) ++end;
  if (end == j) return i;
  if (end < text.size() && text[end] == ';') ++end;
  const std::string_view run = text.substr(j, end - j);
  if (const Entity* e = findEntity(run)) {
    out += e->text;
    return end;
  }
  // The longest prefix that is a name (only the legacy names without ';'
  // can be a proper prefix), the rest kept as text.
  for (size_t len = run.size() - 1; len >= 2; --len) {
    if (const Entity* e = findEntity(run.substr(0, len))) {
      out += e->text;
      return j + len;
    }
  }
  return i;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out += to;
  }
  if (start == 0) return;
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// Everything from a "<" to the next ">" goes, a lone ">" too, and after an
// unclosed "<" the rest of the text.
std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inTag = false;
  for (char c : s) {
    if (inTag) {
      if (c == '>') inTag = false;
    } else if (c == '<') {
      inTag = true;
    } else if (c != '>') {
      out += c;
    }
  }
  return out;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string htmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const size_t next = decodeAt(text, amp, out);
    if (next == amp) {
      out += '&';
      i = amp + 1;
    } else {
      i = next;
    }
  }
  return out;
}

std::string esc(std::string_view text) {
  std::string s(text);
  if (s.find_first_of("<>") != std::string::npos) {
    std::erase(s, '\n');
    replaceAll(s, "</p>", "\n");
    for (std::string_view br : {"<br>", "</br>", "<br/>", "<br />"}) replaceAll(s, br, "\n");
    s = stripTags(s);
  }
  replaceAll(s, "&#8216;", "'");
  replaceAll(s, "&#8217;", "'");
  replaceAll(s, "&#8220;", "\"");
  replaceAll(s, "&#8221;", "\"");
  replaceAll(s, "&nbsp;", " ");
  replaceAll(s, "&quot;", "\"");
  replaceAll(s, "&apos;", "'");
  s = escapeHtml(htmlUnescape(s));
  replaceAll(s, "&#34;", "\"");
  replaceAll(s, "&#39;", "'");
  replaceAll(s, "&amp; ", "& ");
  replaceAll(s, "&amp;amp; ", "& ");
  return s;
}

}  // namespace tolvan
