/*
 * Wraps base::utf8 for callers that walk a string by index, turning decode failures into
 * replacement characters.
 */
#include "uiterm/utf8.h"

#include "base/utf8.h"

namespace uiterm {

char32_t detail::decodeMultiByte(std::string_view s, size_t& i) {
  const auto d = base::utf8::Decode(s, i);
  if (!d) {
    // Without this step RuneCount would loop forever on a bad byte.
    ++i;
    return RuneError;
  }
  i += d->size;
  return d->cp;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

void AppendRune(std::string& out, char32_t cp) { base::utf8::Append(out, cp); }

}  // namespace uiterm
