#include "tolvan/text/outgoing.h"

#include <fmt/format.h>

#include "tolvan/text/html.h"
#include "uiterm/utf8.h"

namespace tolvan {

std::string PlainToHtml(std::string_view typed) {
  std::string out;
  out.reserve(typed.size() + typed.size() / 4);
  for (size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    if (AppendHtmlEscaped(out, c)) continue;
    switch (c) {
      case '\n':
        out += "<br>";
        break;
      case ' ': {
        // HTML folds a run of white space into one space and drops it at
        // the ends of a line; only a space between two other characters,
        // after one that is not a space, survives as it is.
        const bool first = i == 0 || typed[i - 1] == ' ' || typed[i - 1] == '\n';
        const bool last = i + 1 == typed.size() || typed[i + 1] == '\n';
        out += first || last ? "&nbsp;" : " ";
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

size_t MessageLength(std::string_view html) {
  size_t units = 0;
  for (size_t i = 0; i < html.size();) {
    const char32_t c = uiterm::DecodeRune(html, i);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::optional<std::string> LengthRefusal(std::string_view html, std::optional<int64_t> limit) {
  if (!limit || *limit <= 0) return std::nullopt;
  const size_t length = MessageLength(html);
  if (length <= static_cast<uint64_t>(*limit)) return std::nullopt;
  return fmt::format("Not sent: the message is {} characters long as sent, the server takes at most {}",
                     length, *limit);
}

}  // namespace tolvan
