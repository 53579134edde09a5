#pragma once
// Text as cells: what each character of a text shows as on the terminal and
// how many cells it takes. Every view lays its text out through these, and
// so may the application wherever it lines text up (completion, cutting a
// status text to a width).
//
// A glyph is a character with the combining marks that follow it. It is shown
// as one code point: the composed form (NFC) when the character and its marks
// have one, otherwise the character alone, so no combining mark ever reaches
// the terminal to join whatever another view drew in the cell before. A glyph
// takes one cell or two (CJK, most emoji); the second cell of a wide glyph is
// a continuation cell, which nothing else draws into.
//
// Characters that would steer the terminal or hide themselves show as a mark
// instead: C0 controls and DEL as their control pictures, C1 controls and
// unassigned code points as U+FFFD, and the format characters (bidi
// embeddings, overrides and isolates, zero-width spaces and joiners, the byte
// order mark, soft hyphens, tags) and the blank Hangul fillers as
// HiddenMark, so a name cannot be made to read as another.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "uiterm/screen.h"

namespace uiterm {

// The mark shown for a hidden or steering character.
inline constexpr char32_t HiddenMark = 0xFFFD;
// Shown for a combining mark with no character before it to join.
inline constexpr char32_t LoneMarkBase = 0x25CC;

struct Glyph {
  char32_t ch = U' ';  // what the cell shows
  int width = 1;       // 1 or 2
};

// What a cell shows for the single code point c (marks and pictures as
// above; a combining mark is returned as it is, with width 0).
char32_t ShownRune(char32_t c);
// The cells c takes once shown: 0 for a combining mark, 1 or 2.
int RuneWidth(char32_t c);

// Reads the glyph at s[i] (i < s.size()) and advances i past it and its
// combining marks. An invalid byte is one glyph, U+FFFD.
Glyph NextGlyph(std::string_view s, size_t& i);

// The cells s takes on one row.
size_t TextWidth(std::string_view s);

// The end (a byte offset) of the longest run of glyphs from s[start] that
// fits in `cells`; *used (if given) gets the cells it takes.
size_t FitWidth(std::string_view s, size_t start, size_t cells, size_t* used = nullptr);

// s when it fits in `cells`; otherwise as many whole glyphs as fit together
// with `ellipsis`, or only the glyphs that fit when `cells` leaves no room
// beside the ellipsis.
std::string CutToWidth(std::string_view s, size_t cells, std::string_view ellipsis = "...");

// s as it shows: each glyph's shown code point, so the result has no
// combining marks, no controls and no hidden characters.
std::string ShownText(std::string_view s);

// Lays glyphs from s[i] into row (fg, bg), advancing i past each one
// placed; stops when the next glyph does not fit. Returns the cells filled;
// a wide glyph fills its continuation cell too.
size_t LayoutCells(std::string_view s, size_t& i, std::span<Cell> row, Attribute fg, Attribute bg);

// Makes row a valid row of cells, in place: every continuation follows a wide
// glyph, every wide glyph is followed by its continuation (a wide glyph
// cut off by the row's end becomes a space), and every other cell holds a
// one-cell character as ShownRune shows it. Used by the Ui on everything a
// view writes.
void SanitizeCells(std::span<Cell> row);

// After cells [from, to) of a valid row were overwritten with a valid run,
// mends the glyphs this cut in two at either edge (the half left outside
// becomes a space), so the row stays valid. Used by the screens on their own
// buffers: at(x) reads the character of cell x (0 <= x < width), blank(x)
// makes cell x a space in its attributes.
template <class At, class Blank>
void MendEdges(int width, int from, int to, At at, Blank blank) {
  if (from >= to) return;
  const auto wide = [&](int x) { return RuneWidth(at(x)) == 2; };
  // A continuation without its wide glyph, or a wide glyph without its
  // continuation, becomes a space: inside the run (cut off by the screen's
  // edges) and just outside it (overwritten halves).
  if (at(from) == ContinuationRune && (from == 0 || !wide(from - 1))) blank(from);
  if (from > 0 && at(from) != ContinuationRune && wide(from - 1)) blank(from - 1);
  if (wide(to - 1) && (to == width || at(to) != ContinuationRune)) blank(to - 1);
  if (to < width && at(to) == ContinuationRune && !wide(to - 1)) blank(to);
}

}  // namespace uiterm
