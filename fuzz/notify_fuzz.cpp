// Notification commands and values from hostile bytes: the scanner never
// fails to stop, a command it takes fills without a NUL and within a bound
// of its parts, a command without a placeholder fills as itself, and the
// same values always fill the same way.
//
// The input is the command, then the three values, separated by 0xFF bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/notify_template.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (parts.size() < 3) {
    const size_t sep = in.find('\xff', at);
    if (sep == std::string_view::npos) break;
    parts.push_back(in.substr(at, sep - at));
    at = sep + 1;
  }
  parts.push_back(in.substr(at));
  parts.resize(4);
  const std::string_view command = parts[0];
  auto t = config::NotifyTemplate::Scan(command);
  if (!t) {
    FUZZ_REQUIRE(!t.error().empty());
    return 0;
  }
  const std::string line = t->Fill(parts[1], parts[2], parts[3]);
  FUZZ_REQUIRE(line.find('\0') == std::string::npos || command.find('\0') != std::string_view::npos);
  // Each value grows at most fivefold (an apostrophe outside quotes is five
  // characters), plus its quotes and a line feed, per placeholder.
  size_t placeholders = 0;
  for (size_t p = 0; (p = command.find('%', p)) != std::string_view::npos; ++p) ++placeholders;
  const size_t longest = std::max({parts[1].size(), parts[2].size(), parts[3].size()});
  FUZZ_REQUIRE(line.size() <= command.size() + placeholders * (5 * longest + 8));
  if (placeholders == 0) FUZZ_REQUIRE(line == command);
  FUZZ_REQUIRE(t->Fill(parts[1], parts[2], parts[3]) == line);
  FUZZ_REQUIRE(t->Empty() == command.empty());
  return 0;
}
