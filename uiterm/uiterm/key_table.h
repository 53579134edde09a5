#pragma once
// Internal: the name table shared by keys.cpp and key_enumer.cpp.

#include <array>
#include <cstdint>
#include <string_view>

namespace uiterm::detail {

struct KeyName {
  uint32_t value;
  std::string_view name;
};

extern const std::array<KeyName, 141> kKeyNames;

}  // namespace uiterm::detail
