#include "tolvan/io/devices.h"

#include <AL/alc.h>

#include <cstring>

namespace tolvan {

std::optional<std::vector<std::string>> parseDeviceList(const char* block) {
  if (block == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

std::optional<std::vector<std::string>> GetStrings(int selector) {
  return parseDeviceList(alcGetString(nullptr, static_cast<ALCenum>(selector)));
}

void show_devs(std::ostream& out, const std::string& name,
               const std::optional<std::vector<std::string>>& args) {
  if (!args) out << "no items for " << name << "\n";
  out << name << "\n";
  if (args)
    for (const auto& a : *args) out << a << "\n";
}

void do_list_devices(std::ostream& out) {
  auto all = GetStrings(ALC_ALL_DEVICES_SPECIFIER);
  if (all && !all->empty())
    show_devs(out, "All outputs:", all);
  else
    show_devs(out, "All outputs:", GetStrings(ALC_DEVICE_SPECIFIER));
  show_devs(out, "Inputs:", GetStrings(ALC_CAPTURE_DEVICE_SPECIFIER));
  out.flush();
}

}  // namespace tolvan
