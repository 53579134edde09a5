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
