#include "tolvan/text/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_corpus.h"

namespace {

struct Case {
  const char* in;
  const char* want;
};

// The conversion of message HTML as the user reads it.
TEST(Esc, TagsBreaksAndQuotes) {
  const Case cases[] = {
      // no angle brackets: the tag step is skipped, line feeds stay
      {"plain text", "plain text"},
      {"two\nlines", "two\nlines"},
      {"", ""},
      // tags go, their content stays
      {"<b>hi</b>", "hi"},
      {"<a href=\"x\">link</a> after", "link after"},
      // typed "a < b": everything from "<" on is taken for a tag
      {"a < b", "a "},
      // a lone ">" is dropped too
      {"a > b", "a  b"},
      {"x>y<z>w", "xyw"},
      // line feeds are removed once there is a tag; breaks become line feeds
      {"one\n<br>two", "one\ntwo"},
      {"<p>para</p><p>next</p>", "para\nnext\n"},
      {"a<br>b</br>c<br/>d<br />e", "a\nb\nc\nd\ne"},
      // only the lower-case forms are breaks
      {"a<BR>b<Br/>c", "abc"},
      {"a<br  />b", "ab"},
      // quote entities read normally
      {"&#8216;q&#8217; &#8220;d&#8221;", "'q' \"d\""},
      {"&quot;x&quot; &apos;y&apos;", "\"x\" 'y'"},
      {"a&nbsp;b", "a b"},
      {"it's \"so\"", "it's \"so\""},
      // decoded, then "<", ">" and "&" shown escaped
      {"5 &gt; 3", "5 &gt; 3"},
      {"1 &lt; 2", "1 &lt; 2"},
      {"fish &amp; chips", "fish & chips"},
      {"fish & chips", "fish & chips"},
      {"R&D", "R&amp;D"},
      {"x &amp;amp; y", "x & y"},
      {"&amp;amp;", "&amp;amp;"},
      {"caf&eacute;", "caf\xc3\xa9"},
      {"&notin; &notit;", "\xe2\x88\x89 \xc2\xacit;"},
      {"<i>&lt;script&gt;</i>", "&lt;script&gt;"},
      // an escape sequence in a message is kept as text: the toolkit draws
      // it visibly
      {"\x1b[31mred", "\x1b[31mred"},
      {"&#27;]0;title&#7;", "\x1b]0;title\x07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tolvan::esc(c.in), c.want) << "input: " << testing::PrintToString(c.in);
}

// Links keep their address when their text does not say it, images leave a
// placeholder; only addresses a user can open and trust to be one are shown.
TEST(Esc, LinksAndImages) {
  const Case cases[] = {
      {"<a href=\"https://example.org/x\">here</a>", "here <https://example.org/x>"},
      {"see <a href=\"https://example.org/x\">here</a>.", "see here <https://example.org/x>."},
      // the text is the address: once is enough
      {"<a href=\"https://example.org/x\">https://example.org/x</a>", "https://example.org/x"},
      {"<a href=\"https://example.org/x\"> HTTPS://example.org/x </a>", " HTTPS://example.org/x "},
      {"<a href=\"mailto:me@example.org\">me@example.org</a>", "me@example.org"},
      {"<a href=\"mailto:me@example.org\">write</a>", "write <mailto:me@example.org>"},
      // names and quoting of the attribute, references in the address
      {"<A HREF='http://x.org/?a=1&amp;b=2'>q</A>", "q <http://x.org/?a=1&b=2>"},
      {"<a title=\"t\" href=https://x.org/a>x</a>", "x <https://x.org/a>"},
      {"<a href = \"https://x.org\" target=_blank>x</a>", "x <https://x.org>"},
      // the text goes through the conversion, the address is shown as it is
      {"<a href=\"https://x.org\">5 &gt; 3</a>", "5 &gt; 3 <https://x.org>"},
      // what would break the address up or hide in it is %-encoded
      {"<a href=\"https://x.org/a b\">x</a>", "x <https://x.org/a%20b>"},
      {"<a href=\"https://x.org/&lt;&gt;\">x</a>", "x <https://x.org/%3C%3E>"},
      {"<a href=\"https://x.org/\x1b[2J\">x</a>", "x <https://x.org/%1B[2J>"},
      {"<a href=\"https://x.org/\xc2\x9b\">x</a>", "x <https://x.org/%C2%9B>"},
      // other schemes and no address: the text alone
      {"<a href=\"javascript:alert(1)\">click</a>", "click"},
      {"<a href=\"ftp://x.org\">f</a>", "f"},
      {"<a href=\"x\">link</a> after", "link after"},
      {"<a name=\"top\">anchor</a>", "anchor"},
      // an image, in a link and alone; a link without text or end
      {"<img src=\"data:image/png;base64,AAAA\">", "[image]"},
      {"a<IMG SRC=x />b", "a[image]b"},
      {"<a href=\"https://x.org/\"><img src=\"y\"></a>", "[image] <https://x.org/>"},
      {"<a href=\"https://x.org/\"></a>", "<https://x.org/>"},
      {"<a href=\"https://x.org/\">open", "open <https://x.org/>"},
      // a second link closes the first
      {"<a href=\"https://a.org\">a<a href=\"https://b.org\">b</a>", "a <https://a.org>b <https://b.org>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tolvan::esc(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  // A NUL that came with the message is drawn as its picture, as the screen
  // would, and cannot stand in for an address's place.
  const std::string nul(
      "<a href=\"https://x.org\">x\0"
      "0\0</a>",
      32);
  EXPECT_EQ(tolvan::esc(nul),
            "x\xe2\x90\x80"
            "0\xe2\x90\x80 <https://x.org>");
}

// Every named reference, the legacy names' longest-prefix rule, numeric
// references at every edge, bytes that are not UTF-8: compared with what
// Python's html.unescape gives (made by scripts/gen_unescape_golden.py).
TEST(HtmlUnescape, MatchesGoldenCorpus) {
  size_t n = 0, failures = 0;
  for (const auto& c : tolvantest::ReadHexCorpus(TOLVAN_UNESCAPE_GOLDEN)) {
    const std::string got = tolvan::htmlUnescape(c.input);
    if (got != c.want && ++failures <= 20)
      ADD_FAILURE() << "input " << testing::PrintToString(c.input) << ": got " << testing::PrintToString(got)
                    << ", want " << testing::PrintToString(c.want);
    ++n;
  }
  EXPECT_EQ(failures, 0u);
  // The corpus holds every one of the standard's 2,231 names at least twice.
  EXPECT_GT(n, 2 * 2231u);
}

}  // namespace
