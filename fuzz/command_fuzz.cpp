// FIFO lines and input lines from hostile bytes through the command table's
// parser. A command's text and name come from the line and are never empty
// where they are needed; no path has an empty name; every line shown for a
// refusal is free of control characters (it goes straight to the output)
// and bounded in length whatever the input's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/transmission_config.h"
#include "require.h"
#include "tolvan/text/commands.h"

namespace {

void checkShown(const std::string& line) {
  FUZZ_REQUIRE(line.size() < 400);
  for (unsigned char c : line) FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
}

void checkCommand(const tolvan::Command& c, std::string_view line) {
  FUZZ_REQUIRE(line.find(c.word) != std::string_view::npos);
  if (c.id == tolvan::CommandId::Mode) {
    // The one word of a mode, taken without the blanks around it.
    FUZZ_REQUIRE(line.find(c.text) != std::string_view::npos && config::ParseTransmitMode(c.text));
  } else if (!c.text.empty()) {
    FUZZ_REQUIRE(line.ends_with(c.text));
  }
  for (const auto& p : c.path) FUZZ_REQUIRE(!p.empty());
  switch (c.id) {
    case tolvan::CommandId::Say:
      FUZZ_REQUIRE(!c.text.empty());
      break;
    case tolvan::CommandId::Pm:
      FUZZ_REQUIRE(!c.text.empty() && !c.name.empty());
      FUZZ_REQUIRE(c.name.size() < line.size());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto c = tolvan::ParseCommand(line)) {
    checkCommand(*c, line);
  } else {
    checkShown(c.error());
  }
  if (auto in = tolvan::ParseInputLine(line)) {
    if (auto* chat = std::get_if<tolvan::ChatLine>(&*in)) {
      FUZZ_REQUIRE(line.ends_with(chat->text));
    } else {
      FUZZ_REQUIRE(line.starts_with("/"));
      checkCommand(std::get<tolvan::Command>(*in), line);
    }
  } else {
    checkShown(in.error());
  }
  return 0;
}
