#pragma once
// The hot-key bindings of the configuration file: one optional key per
// action. An action without a key has no binding, and the application
// registers no listener for it.

#include <array>
#include <optional>
#include <string_view>

#include "uiterm/keys.h"

namespace config {

struct Hotkeys {
  std::optional<uiterm::Key> Talk;
  std::optional<uiterm::Key> VolumeDown;
  std::optional<uiterm::Key> VolumeUp;
  std::optional<uiterm::Key> Exit;
  std::optional<uiterm::Key> ToggleTimestamps;
  std::optional<uiterm::Key> SwitchViews;
  std::optional<uiterm::Key> ClearOutput;
  std::optional<uiterm::Key> ScrollUp;
  std::optional<uiterm::Key> ScrollDown;
  std::optional<uiterm::Key> ScrollToTop;
  std::optional<uiterm::Key> ScrollToBottom;

  bool operator==(const Hotkeys&) const = default;
};

// The bindings a fresh document starts with.
Hotkeys DefaultHotkeys();

// One action: its key in the file and its field. The table is in the order
// the actions are written.
struct HotkeyField {
  std::string_view name;
  std::optional<uiterm::Key> Hotkeys::*field;
};
inline constexpr std::array<HotkeyField, 11> kHotkeyFields{{
    {"talk", &Hotkeys::Talk},
    {"volumedown", &Hotkeys::VolumeDown},
    {"volumeup", &Hotkeys::VolumeUp},
    {"exit", &Hotkeys::Exit},
    {"toggletimestamps", &Hotkeys::ToggleTimestamps},
    {"switchviews", &Hotkeys::SwitchViews},
    {"clearoutput", &Hotkeys::ClearOutput},
    {"scrollup", &Hotkeys::ScrollUp},
    {"scrolldown", &Hotkeys::ScrollDown},
    {"scrolltotop", &Hotkeys::ScrollToTop},
    {"scrolltobottom", &Hotkeys::ScrollToBottom},
}};

}  // namespace config
