#include "tolvan/text/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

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

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    if (AppendHtmlEscaped(out, c)) continue;
    switch (c) {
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

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool startsFolded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsFolded(s.substr(0, prefix.size()), prefix);
}

bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimHtmlSpace(std::string_view s) {
  while (!s.empty() && htmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && htmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A tag's name, lower-cased ("a", "/a", "img"), and the value of its href
// attribute if it has one.
struct Tag {
  std::string name;
  std::optional<std::string> href;
};

Tag parseTag(std::string_view body) {
  Tag t;
  size_t i = 0;
  while (i < body.size() && !htmlSpace(body[i]) && (body[i] != '/' || i == 0))
    t.name += lowerAscii(body[i++]);
  while (i < body.size()) {
    while (i < body.size() && (htmlSpace(body[i]) || body[i] == '/')) ++i;
    const size_t nameStart = i;
    while (i < body.size() && !htmlSpace(body[i]) && body[i] != '=' && body[i] != '/') ++i;
    const std::string_view attr = body.substr(nameStart, i - nameStart);
    while (i < body.size() && htmlSpace(body[i])) ++i;
    std::string_view value;
    if (i < body.size() && body[i] == '=') {
      ++i;
      while (i < body.size() && htmlSpace(body[i])) ++i;
      if (i < body.size() && (body[i] == '"' || body[i] == '\'')) {
        const char q = body[i++];
        const size_t end = body.find(q, i);
        value = body.substr(i, (end == std::string_view::npos ? body.size() : end) - i);
        i = end == std::string_view::npos ? body.size() : end + 1;
      } else {
        const size_t start = i;
        while (i < body.size() && !htmlSpace(body[i])) ++i;
        value = body.substr(start, i - start);
      }
    }
    if (attr.empty()) {
      if (i < body.size()) ++i;  // a stray character: step over it
      continue;
    }
    if (!t.href && equalsFolded(attr, "href")) t.href = std::string(value);
  }
  return t;
}

// The address as shown: only these schemes, and every byte that would end
// it or hide in it (white space, controls, the brackets around it) as %XX,
// so that it stays one piece to copy.
std::optional<std::string> shownAddress(std::string_view raw) {
  const std::string decoded = htmlUnescape(trimHtmlSpace(raw));
  if (!startsFolded(decoded, "http://") && !startsFolded(decoded, "https://") &&
      !startsFolded(decoded, "mailto:"))
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    const bool c1 = b == 0xC2 && i + 1 < decoded.size() &&
                    static_cast<unsigned char>(decoded[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(decoded[i + 1]) <= 0x9F;
    if (b <= 0x20 || b == 0x7F || b == '<' || b == '>' || c1) {
      out += fmt::format("%{:02X}", b);
      if (c1) out += fmt::format("%{:02X}", static_cast<unsigned char>(decoded[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Where an address goes in the text until the escaping is done: a NUL (which
// no reference decodes to, and which the tag step turns into its picture
// when it comes with the message), the address's number, a NUL.
constexpr char kMark = '\0';

struct OpenLink {
  std::string address;
  size_t textStart;  // in the stripped text
};

// Ends a link: its address goes after its text unless the text already
// says it.
void closeLink(std::string& out, std::optional<OpenLink>& link, std::vector<std::string>& addresses) {
  if (!link) return;
  const std::string text = htmlUnescape(trimHtmlSpace(std::string_view(out).substr(link->textStart)));
  const std::string& a = link->address;
  const bool same = equalsFolded(text, a) || (startsFolded(a, "mailto:") && equalsFolded(text, a.substr(7)));
  if (!same) {
    out += kMark;
    out += std::to_string(addresses.size());
    out += kMark;
    addresses.push_back(text.empty() ? "<" + a + ">" : " <" + a + ">");
  }
  link.reset();
}

// Everything from a "<" to the next ">" goes, a lone ">" too, and after an
// unclosed "<" the rest of the text; a link leaves a mark for its address
// and an image the placeholder "[image]".
std::string stripTags(std::string_view s, std::vector<std::string>& addresses) {
  std::string out;
  out.reserve(s.size());
  std::optional<OpenLink> link;
  size_t tagStart = 0;
  bool inTag = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inTag) {
      if (c != '>') continue;
      inTag = false;
      const Tag t = parseTag(s.substr(tagStart, i - tagStart));
      if (t.name == "a") {
        closeLink(out, link, addresses);
        if (t.href)
          if (auto a = shownAddress(*t.href)) link = OpenLink{std::move(*a), out.size()};
      } else if (t.name == "/a") {
        closeLink(out, link, addresses);
      } else if (t.name == "img") {
        out += "[image]";
      }
    } else if (c == '<') {
      inTag = true;
      tagStart = i + 1;
    } else if (c == kMark) {
      out += "\u2400";  // as the screen would draw it
    } else if (c != '>') {
      out += c;
    }
  }
  closeLink(out, link, addresses);
  return out;
}

// Puts each address where its mark is.
std::string insertAddresses(std::string_view s, const std::vector<std::string>& addresses) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != kMark) {
      out += s[i];
      continue;
    }
    const size_t end = s.find(kMark, i + 1);
    size_t n = 0;
    std::from_chars(s.data() + i + 1, s.data() + end, n);
    if (n < addresses.size()) out += addresses[n];
    i = end;
  }
  return out;
}

}  // namespace

bool AppendHtmlEscaped(std::string& out, char c) {
  switch (c) {
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '&':
      out += "&amp;";
      return true;
    default:
      return false;
  }
}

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
  std::vector<std::string> addresses;
  if (s.find_first_of("<>") != std::string::npos) {
    std::erase(s, '\n');
    replaceAll(s, "</p>", "\n");
    for (std::string_view br : {"<br>", "</br>", "<br/>", "<br />"}) replaceAll(s, br, "\n");
    s = stripTags(s, addresses);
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
  // The addresses go in last, as they are: escaping them would break them.
  if (!addresses.empty()) s = insertAddresses(s, addresses);
  return s;
}

}  // namespace tolvan
