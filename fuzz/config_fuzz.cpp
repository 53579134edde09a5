// Arbitrary bytes as a configuration file, and as a name the server reports.
// A file that decodes must encode, and what it encodes to must decode to the
// same document and encode to the same text again (a saved file loads as it
// was saved). A name, whatever its bytes, is stored and read back whole (if
// it is UTF-8): the update path stores every name a server sends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/user_config.h"
#include "require.h"
#include "uiterm/utf8.h"

namespace {

// Whether yaml-cpp can write the text in any style: it writes an invalid
// byte, and a noncharacter, in a quoted string as U+FFFD.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = uiterm::DecodeRune(s, i);
    if (c == uiterm::RuneError && i == at + 1) return false;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  }
  return true;
}

bool validUtf8(const config::exportableConfig& d) {
  auto ok = [](const std::optional<std::string>& s) { return !s || validUtf8(*s); };
  if (!ok(d.InputDevice) || !ok(d.OutputDevice) || !ok(d.DefaultServer) || !ok(d.Username) ||
      !ok(d.NotifyCommand))
    return false;
  for (const auto& srv : d.Servers.value_or(std::vector<config::server>{})) {
    if (!validUtf8(srv.Host)) return false;
    for (const auto& u : srv.Users) {
      if (!validUtf8(u.Username)) return false;
    }
  }
  return true;
}

void document(std::string_view in) {
  auto doc = config::DecodeConfig(in);
  if (!doc) return;
  auto text = config::EncodeConfig(*doc);
  FUZZ_REQUIRE(text.has_value());
  auto back = config::DecodeConfig(*text);
  FUZZ_REQUIRE(back.has_value());
  // A NaN volume is not equal to itself, and yaml-cpp writes some texts in
  // a quoted string with U+FFFD; the text comparison holds for both.
  if (*doc == *doc && validUtf8(*doc)) FUZZ_REQUIRE(*back == *doc);
  auto again = config::EncodeConfig(*back);
  FUZZ_REQUIRE(again && *again == *text);
}

void name(std::string_view in) {
  config::exportableConfig doc = config::DefaultConfig();
  const std::string s(in);
  doc.Username = s;
  doc.Servers = std::vector<config::server>{config::server{s, 64738, {config::eUser{s, 2, 0.5f}}}};
  auto text = config::EncodeConfig(doc);
  FUZZ_REQUIRE(text.has_value());
  auto back = config::DecodeConfig(*text);
  FUZZ_REQUIRE(back.has_value());
  if (validUtf8(in)) FUZZ_REQUIRE(*back == doc);
  // Whatever the file made of the name, the stored entry is found again
  // rather than a second one added.
  FUZZ_REQUIRE(back->Servers && back->Servers->size() == 1);
  config::server& srv = back->Servers->front();
  config::findUser(srv, s);
  FUZZ_REQUIRE(srv.Users.size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  document(in);
  name(in);
  return 0;
}
