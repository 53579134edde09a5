// Typed text to the HTML that is sent: what an HTML peer renders and what
// this program's own conversion shows of it; the server's length measure.
#include "tolvan/text/outgoing.h"

#include <gtest/gtest.h>

#include <string>

#include "outgoing_cases.h"
#include "tolvan/text/html.h"

namespace {

using tolvantest::kTypedCases;
using tolvantest::RenderedAsHtml;

TEST(PlainToHtml, TypedTextIsSentAsHtmlTextThatRendersAsTyped) {
  for (const auto& c : kTypedCases) {
    const std::string sent = tolvan::PlainToHtml(c.typed);
    EXPECT_EQ(sent, c.sent) << "typed: " << testing::PrintToString(c.typed);
    // A peer that renders HTML shows exactly what was typed.
    EXPECT_EQ(RenderedAsHtml(sent), c.typed) << "sent: " << testing::PrintToString(sent);
    // This program's own conversion, as a received line shows it.
    EXPECT_EQ(tolvantest::ShownByThisProgram(sent), c.shown) << "sent: " << testing::PrintToString(sent);
  }
}

TEST(MessageLength, CountsAsTheServerDoes) {
  const struct {
    const char* html;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},               // one code point, one unit
      {"\xe4\xb8\xad\xe6\x96\x87", 2},  // two wide characters are two units
      {"\xf0\x9f\x98\x80", 2},          // beyond the basic plane: a surrogate pair
      {"a\xff"
       "b",
       3},           // a byte that is not UTF-8 counts once
      {"&amp;", 5},  // entities count as sent
  };
  for (const auto& c : cases) EXPECT_EQ(tolvan::MessageLength(c.html), c.want) << c.html;
}

TEST(LengthRefusal, OnlyPastAnAnnouncedLimit) {
  const std::string five = "ab&lt";  // five units
  EXPECT_EQ(tolvan::LengthRefusal(five, std::nullopt), std::nullopt);
  EXPECT_EQ(tolvan::LengthRefusal(five, 0), std::nullopt);  // the server's "no limit"
  EXPECT_EQ(tolvan::LengthRefusal(five, -3), std::nullopt);
  EXPECT_EQ(tolvan::LengthRefusal(five, 5), std::nullopt);
  EXPECT_EQ(tolvan::LengthRefusal(five, 4),
            "Not sent: the message is 5 characters long as sent, the server takes at most 4");
  // What counts is the text as sent, escaped: three typed characters, twelve sent.
  EXPECT_NE(tolvan::LengthRefusal(tolvan::PlainToHtml("<<<"), 11), std::nullopt);
  EXPECT_EQ(tolvan::LengthRefusal(tolvan::PlainToHtml("<<<"), 12), std::nullopt);
}

}  // namespace
