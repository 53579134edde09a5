// The one UTF-8 decoder, encoder and white space trim.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base::utf8 {
namespace {

TEST(Utf8, DecodeTakesWellFormedSequencesOnly) {
  struct Case {
    std::string in;
    std::optional<char32_t> cp;
    size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3\xa9rest", 0xE9, 2},  // only the first character is read
      // Overlong forms of "/" and of U+07FF, U+FFFF.
      {"\xc0\xaf", std::nullopt, 0},
      {"\xe0\x9f\xbf", std::nullopt, 0},
      {"\xf0\x8f\xbf\xbf", std::nullopt, 0},
      // Surrogates and past U+10FFFF.
      {"\xed\xa0\x80", std::nullopt, 0},
      {"\xed\xbf\xbf", std::nullopt, 0},
      {"\xf4\x90\x80\x80", std::nullopt, 0},
      // A stray continuation byte, bytes that begin nothing, cut sequences.
      {"\x80", std::nullopt, 0},
      {"\xff", std::nullopt, 0},
      {"\xf8\x88\x80\x80\x80", std::nullopt, 0},
      {"\xe2\x82", std::nullopt, 0},
      {"\xe2\x82x", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto d = Decode(c.in, 0);
    ASSERT_EQ(d.has_value(), c.cp.has_value()) << testing::PrintToString(c.in);
    if (!d) continue;
    EXPECT_EQ(d->cp, *c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(d->size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, EveryScalarValueEncodesAndDecodesBackAndTheRestIsTheReplacement) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    Append(s, cp);
    const auto d = Decode(s, 0);
    ASSERT_TRUE(d) << static_cast<uint32_t>(cp);
    ASSERT_EQ(d->cp, cp);
    ASSERT_EQ(d->size, s.size()) << static_cast<uint32_t>(cp);
    ASSERT_EQ(s.size(), cp < 0x80      ? 1u
                        : cp < 0x800   ? 2u
                        : cp < 0x10000 ? 3u
                                       : 4u)
        << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    Append(s, cp);
    EXPECT_EQ(s, "\xef\xbf\xbd") << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8, TrimSpaceTakesUnicodeSpaceOffBothEndsAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2000\u200a", "x"},
      {"\u0085\u1680\u2028\u2029\u202f\u205fx\u00a0", "x"},
      // Not white space: the zero-width space, U+200B, and the byte order mark.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Inside stays, and bytes that are not UTF-8 are not white space,
      // even the pieces of a cut space character.
      {" a \u3000 b ", "a \u3000 b"},
      {"\xa0x\xc2", "\xa0x\xc2"},
      {" \xe3\x80 ", "\xe3\x80"},
      {"\xc2\xa0\xc2\xa0", ""},
      {"x\xe3\x80\x80", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

// The command lines of the FIFO, as a user writes them.
TEST(Utf8, TrimSpaceOnCommandLines) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"micup", "micup"},
      {"micup   \r", "micup"},
      {" \t\v\fmicup 5 \r\n", "micup 5"},
      {"\xc2\xa0toggle\xc2\x85", "toggle"},  // no-break space, next line
      {"\xe2\x80\x83\xe3\x80\x80talk\xe2\x80\xa8\xe1\x9a\x80",
       "talk"},  // em space, ideographic, line sep, ogham
      {"\xe2\x80\x8a\xe2\x80\xaf"
       "a b\xe2\x81\x9f",
       "a b"},  // hair, narrow no-break, math space
      {"\xe2\x80\x8b"
       "exit",
       "\xe2\x80\x8b"
       "exit"},                    // zero-width space is not white space
      {"exit\xff", "exit\xff"},    // a stray byte stays
      {"exit\xa0", "exit\xa0"},    // half a no-break space stays
      {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong space is not one
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base::utf8
