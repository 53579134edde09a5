#pragma once
// The audio device listing of "list_devices".

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolvan {

// An OpenAL device-name list: absent, empty, or the names in OpenAL's order.
std::optional<std::vector<std::string>> GetStrings(int selector);
// Parses one NUL-separated, double-NUL-terminated block (null: absent).
std::optional<std::vector<std::string>> parseDeviceList(const char* block);
void show_devs(std::ostream& out, const std::string& name,
               const std::optional<std::vector<std::string>>& args);
void do_list_devices(std::ostream& out);

}  // namespace tolvan
