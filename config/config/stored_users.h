#pragma once
// Internal: the steps of Config::UpdateUser and Config::UpdateConfig once the
// server address and the user name are known, for the tests, which store
// and apply entries of many servers without a connection to each. The
// program goes through UpdateUser and UpdateConfig.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/user_config.h"

namespace config::detail {

struct StoredUsers {
  static void applyStored(Config& c, std::string_view address, const std::string& name,
                          std::atomic<uint16_t>& boost, std::atomic<float>& volume) {
    c.applyStored(address, name, boost, volume);
  }
  static void storeCurrent(Config& c, std::string_view address, const std::string& name, uint16_t boost,
                           float volume) {
    c.storeCurrent(address, name, boost, volume);
  }
};

}  // namespace config::detail
