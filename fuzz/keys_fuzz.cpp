// Arbitrary bytes as a key name from the configuration file, as a JSON key
// value, as any text through the JSON string codec, and as a key code. Every
// name that reads as a key writes back to a name of the same key, every JSON
// form likewise, and every text survives quoting and unquoting (invalid UTF-8
// as U+FFFD, which is what the decoder makes of it too).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "require.h"
#include "uiterm/keys.h"

namespace {

void text(std::string_view in) {
  auto k = uiterm::KeyUnmarshalText(in);
  if (!k) {
    FUZZ_REQUIRE(k.error() == std::string(in) + " does not belong to Key values");
    return;
  }
  FUZZ_REQUIRE(uiterm::IsAKey(*k));
  const std::string name = uiterm::KeyMarshalText(*k);
  auto again = uiterm::KeyUnmarshalText(name);
  FUZZ_REQUIRE(again && *again == *k);
  FUZZ_REQUIRE(name == k->String());
}

void json(std::string_view in) {
  auto k = uiterm::KeyUnmarshalJSON(in);
  auto s = uiterm::JSONUnquote(in);
  if (!k) {
    FUZZ_REQUIRE(k.error() == "Key should be a string, got " + std::string(in) ||
                 (s && k.error() == *s + " does not belong to Key values"));
  } else {
    FUZZ_REQUIRE(s.has_value() && uiterm::IsAKey(*k));
    auto again = uiterm::KeyUnmarshalJSON(uiterm::KeyMarshalJSON(*k));
    FUZZ_REQUIRE(again && *again == *k);
  }
  if (s) {
    // What unquotes is valid UTF-8 and quotes back to an equal text.
    auto back = uiterm::JSONUnquote(uiterm::JSONQuote(*s));
    FUZZ_REQUIRE(back && *back == *s);
  }
}

void quote(std::string_view in) {
  const std::string q = uiterm::JSONQuote(in);
  for (unsigned char c : q) FUZZ_REQUIRE(c >= 0x20 && c != 0x7F);
  auto back = uiterm::JSONUnquote(q);
  FUZZ_REQUIRE(back.has_value());
  // A second round changes nothing: the first one already made it valid.
  auto again = uiterm::JSONUnquote(uiterm::JSONQuote(*back));
  FUZZ_REQUIRE(again && *again == *back);
  // Only invalid UTF-8 is changed, and only into U+FFFD.
  FUZZ_REQUIRE(*back == in || back->find("\xEF\xBF\xBD") != std::string::npos);
}

void code(std::string_view in) {
  uint32_t v = 0;
  std::memcpy(&v, in.data(), std::min(in.size(), sizeof v));
  const uiterm::Key k{v};
  const std::string name = k.String();
  auto back = uiterm::KeyString(name);
  if (uiterm::IsAKey(k)) {
    FUZZ_REQUIRE(back && *back == k);
  } else {
    FUZZ_REQUIRE(!back && name == "Key(" + std::to_string(v) + ")");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  text(in);
  json(in);
  quote(in);
  code(in);
  return 0;
}
