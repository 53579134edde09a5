/*
 * Holds the client's version constants and splits a packed version number into its three parts.
 */
#pragma once
#include <cstdint>
#include <string>
#include <tuple>

namespace quorle {

inline constexpr uint32_t ClientVersion = 0x10300;  // 1.3.0
inline constexpr uint16_t DefaultPort = 64738;

// A decoded protocol version.
struct Version {
  uint32_t Version = 0;
  std::string Release;
  std::string OS;
  std::string OSVersion;

  // 0x10300 gives 1, 3 and 0: the high 16 bits, then a byte each.
  std::tuple<uint16_t, uint8_t, uint8_t> SemanticVersion() const {
    return {static_cast<uint16_t>(Version >> 16), static_cast<uint8_t>((Version >> 8) & 0xFF),
            static_cast<uint8_t>(Version & 0xFF)};
  }
};

}  // namespace quorle
