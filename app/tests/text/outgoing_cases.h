#pragma once
// Typed lines, the HTML sent for each, and what this program shows of that
// HTML when it arrives: shared by the unit table and the real-server test.

#include <string>
#include <string_view>

#include "tolvan/text/html.h"

namespace tolvantest {

struct TypedCase {
  const char* typed;
  const char* sent;
  const char* shown;  // by this program's conversion, trimmed as a message line is
};

inline constexpr TypedCase kTypedCases[] = {
    // the line users saw damaged
    {"if a < b and c > d then I <3 you & me", "if a &lt; b and c &gt; d then I &lt;3 you &amp; me",
     "if a &lt; b and c &gt; d then I &lt;3 you & me"},
    {"<b>hi</b>", "&lt;b&gt;hi&lt;/b&gt;", "&lt;b&gt;hi&lt;/b&gt;"},
    {"fish & chips", "fish &amp; chips", "fish & chips"},
    {"R&D", "R&amp;D", "R&amp;D"},
    // an entity typed as text stays text
    {"1 &lt; 2", "1 &amp;lt; 2", "1 &amp;lt; 2"},
    {"it's \"so\"", "it's \"so\"", "it's \"so\""},
    // runs of spaces keep their width; a space at an end is kept for HTML
    // peers (this program trims message lines)
    {"a  b   c", "a &nbsp;b &nbsp;&nbsp;c", "a  b   c"},
    {" lead", "&nbsp;lead", "lead"},
    {"trail ", "trail&nbsp;", "trail"},
    {"x\ny", "x<br>y", "x\ny"},
    {"caf\xc3\xa9 \xe2\x98\x95", "caf\xc3\xa9 \xe2\x98\x95", "caf\xc3\xa9 \xe2\x98\x95"},
    {"<a href=\"https://x.org\">x</a>", "&lt;a href=\"https://x.org\"&gt;x&lt;/a&gt;",
     "&lt;a href=\"https://x.org\"&gt;x&lt;/a&gt;"},
    // an escape sequence is sent as typed; every view draws it visibly
    {"\x1b[31mred", "\x1b[31mred", "\x1b[31mred"},
};

// What a peer that renders HTML shows: breaks as line feeds, tags gone,
// references decoded, a no-break space as a space.
inline std::string RenderedAsHtml(std::string_view html) {
  std::string text;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html.substr(i).starts_with("<br>")) {
      text += '\n';
      i += 3;
    } else if (html[i] == '<') {
      const size_t end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end;
    } else {
      text += html[i];
    }
  }
  const std::string decoded = tolvan::htmlUnescape(text);
  std::string out;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded.compare(i, 2, "\xc2\xa0") == 0) {
      out += ' ';
      ++i;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

// What this program shows of a received message (without the sender).
inline std::string ShownByThisProgram(std::string_view html) {
  std::string s = tolvan::esc(html);
  const size_t b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

}  // namespace tolvantest
