/*
 * Nothing is listed here: both list functions return nullopt for any input, and the two stream
 * functions write nothing.
 */
#include "tolvan/devices.h"

namespace tolvan {

std::optional<std::vector<std::string>> GetStrings(int) { return std::nullopt; }
std::optional<std::vector<std::string>> parseDeviceList(const char*) { return std::nullopt; }
void show_devs(std::ostream&, const std::string&, const std::optional<std::vector<std::string>>&) {}
void do_list_devices(std::ostream&) {}

}  // namespace tolvan
