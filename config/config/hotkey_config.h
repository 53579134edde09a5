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
  // The microphone level, a step up or down. Unbound by default.
  std::optional<uiterm::Key> MicVolumeUp;
  std::optional<uiterm::Key> MicVolumeDown;
  // Completes the user or channel name before the cursor on the input line.
  // Tab by default; when it is the switchviews key too, it completes while
  // text stands before the cursor and a name matches, and switches views
  // otherwise.
  std::optional<uiterm::Key> Complete;
  // Self-mute and self-deafen, each a toggle (F7 and F8 by default), and
  // registering the own user on the server (unbound by default: it cannot
  // be taken back from the program).
  std::optional<uiterm::Key> Mute;
  std::optional<uiterm::Key> Deafen;
  std::optional<uiterm::Key> Register;
  // The next transmission mode (push-to-talk, voice activation,
  // continuous). Unbound by default.
  std::optional<uiterm::Key> ToggleMode;

  bool operator==(const Hotkeys&) const = default;
};

// The bindings a fresh document starts with.
Hotkeys DefaultHotkeys();

// One action: its key in the file and its field. The table is in the order
// the actions are written. An action added after the first files were
// written is left out of the file while it has no key (omitWhenUnbound),
// so a file written without it reads and writes back the same. One added
// with a key bound by default is left out while it has that key
// (omitWhenDefault) and written otherwise, unbound included.
struct HotkeyField {
  std::string_view name;
  std::optional<uiterm::Key> Hotkeys::*field;
  bool omitWhenUnbound = false;
  bool omitWhenDefault = false;
};
inline constexpr std::array<HotkeyField, 18> kHotkeyFields{{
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
    {"micvolumeup", &Hotkeys::MicVolumeUp, true},
    {"micvolumedown", &Hotkeys::MicVolumeDown, true},
    {"complete", &Hotkeys::Complete, false, true},
    {"mute", &Hotkeys::Mute, false, true},
    {"deafen", &Hotkeys::Deafen, false, true},
    {"register", &Hotkeys::Register, true},
    {"togglemode", &Hotkeys::ToggleMode, true},
}};

}  // namespace config
