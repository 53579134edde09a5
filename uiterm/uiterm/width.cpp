#include "uiterm/width.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "uiterm/utf8.h"

namespace uiterm {
namespace {

bool isFormat(utf8proc_category_t cat) {
  return cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Blank letters: they take cells but show nothing, so a name made of them
// looks empty or like another name with spaces in it.
bool isBlankLetter(char32_t c) { return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0; }

// The composed form of a character and the marks after it (bytes of valid
// UTF-8): the first code point of its NFC, which is the character itself
// when nothing composes.
char32_t compose(std::string_view cluster) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(cluster.data()),
                                          static_cast<utf8proc_ssize_t>(cluster.size()), &out,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  size_t i = 0;
  if (n <= 0) return DecodeRune(cluster, i);
  return DecodeRune(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)), i);
}

// Hangul vowels and finals after a leading consonant: they compose into the
// syllable, and terminals draw them into the cell before (glibc gives them
// no width), though the width table gives them a cell.
bool isHangulTail(char32_t c) { return (c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF); }

bool joins(char32_t c) { return c >= 0x300 && RuneWidth(c) == 0; }

}  // namespace

char32_t ShownRune(char32_t c) {
  if (c - 0x20u < 0x5Fu) return c;  // printable ASCII
  const char32_t d = DisplayRune(c);
  if (d != c) return d;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (isFormat(cat) || isBlankLetter(c)) return HiddenMark;
  if (cat == UTF8PROC_CATEGORY_CN) return RuneError;
  return c;
}

int RuneWidth(char32_t c) {
  if (c < 0x300) return 1;  // controls show as pictures; nothing below combines
  if (c > 0x10FFFF) return 1;
  if (isHangulTail(c) && c != 0x1160) return 0;
  const char32_t shown = ShownRune(c);
  if (shown != c) return RuneWidth(shown);
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  if (w >= 2) return 2;
  if (w == 1) return 1;
  // Width 0 and not hidden: a combining mark (or a Hangul vowel or final
  // that composes with the syllable before it).
  return 0;
}

Glyph NextGlyph(std::string_view s, size_t& i) {
  const size_t start = i;
  const char32_t c = DecodeRune(s, i);
  char32_t shown = ShownRune(c);
  int w = RuneWidth(shown);
  const size_t marks = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0xC0) {
    size_t j = i;
    if (!joins(DecodeRune(s, j))) break;
    i = j;
  }
  if (w == 0) return Glyph{LoneMarkBase, 1};
  // A picture or a mark stands for something that composes with nothing.
  if (i > marks && shown == c) {
    shown = compose(s.substr(start, i - start));
    w = RuneWidth(shown) == 2 ? 2 : 1;
  }
  return Glyph{shown, w};
}

size_t TextWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += static_cast<size_t>(NextGlyph(s, i).width);
  return n;
}

size_t FitWidth(std::string_view s, size_t start, size_t cells, size_t* used) {
  size_t n = 0;
  size_t i = start;
  while (i < s.size()) {
    size_t j = i;
    const Glyph g = NextGlyph(s, j);
    if (n + static_cast<size_t>(g.width) > cells) break;
    n += static_cast<size_t>(g.width);
    i = j;
  }
  if (used) *used = n;
  return i;
}

std::string CutToWidth(std::string_view s, size_t cells, std::string_view ellipsis) {
  size_t used = 0;
  const size_t all = FitWidth(s, 0, cells, &used);
  if (all == s.size()) return std::string(s);
  const size_t mark = TextWidth(ellipsis);
  // Too narrow for the ellipsis and a glyph: the glyphs that fit say more.
  if (mark >= cells) return std::string(s.substr(0, all));
  std::string r(s.substr(0, FitWidth(s, 0, cells - mark)));
  r += ellipsis;
  return r;
}

std::string ShownText(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendRune(r, NextGlyph(s, i).ch);
  return r;
}

size_t LayoutCells(std::string_view s, size_t& i, std::span<Cell> row, Attribute fg, Attribute bg) {
  size_t k = 0;
  while (i < s.size() && k < row.size()) {
    size_t j = i;
    const Glyph g = NextGlyph(s, j);
    if (k + static_cast<size_t>(g.width) > row.size()) break;
    row[k++] = Cell{g.ch, fg, bg};
    if (g.width == 2) row[k++] = Cell{ContinuationRune, fg, bg};
    i = j;
  }
  return k;
}

void SanitizeCells(std::span<Cell> row) {
  for (size_t k = 0; k < row.size(); ++k) {
    Cell& c = row[k];
    if (c.ch - 0x20u < 0x5Fu) continue;  // printable ASCII, the common case
    if (c.ch == ContinuationRune) {
      c.ch = RuneError;  // one that follows its wide glyph was skipped below
      continue;
    }
    c.ch = ShownRune(c.ch);
    const int w = RuneWidth(c.ch);
    if (w == 0) {
      c.ch = RuneError;
    } else if (w == 2) {
      if (k + 1 < row.size() && row[k + 1].ch == ContinuationRune) {
        ++k;
      } else {
        c.ch = U' ';
      }
    }
  }
}

}  // namespace uiterm
