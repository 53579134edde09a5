/*
 * Supplies the default key bindings and converts bindings from and to YAML. Decoding and encoding
 * both walk kHotkeyFields, whose member pointers tie each name in the file to its field in
 * Hotkeys. Decoding changes an existing record in place, so a binding it does not touch keeps the
 * value the caller put there.
 */
#include "config/hotkey_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/yaml_strict.h"

namespace config {

// Actions not set here, such as ClearOutput and ScrollToTop, start without a key.
Hotkeys DefaultHotkeys() {
  Hotkeys h;
  h.Talk = uiterm::KeyF1;
  h.VolumeDown = uiterm::KeyF5;
  h.VolumeUp = uiterm::KeyF6;
  h.Exit = uiterm::KeyF10;
  h.ToggleTimestamps = uiterm::KeyF3;
  h.SwitchViews = uiterm::KeyTab;
  h.ScrollUp = uiterm::KeyPgup;
  h.ScrollDown = uiterm::KeyPgdn;
  h.Complete = uiterm::KeyTab;
  h.Mute = uiterm::KeyF7;
  h.Deafen = uiterm::KeyF8;
  return h;
}

namespace detail {

void DecodeHotkeys(const YAML::Node& key, const YAML::Node& value, Hotkeys& into, Problems& problems) {
  // "hotkeys:" with nothing after it would otherwise leave the application
  // without a binding record at all; keep what we have instead.
  if (value.IsNull()) return;
  if (value.IsScalar() && value.Scalar().empty()) return;
  if (!value.IsMap()) {
    problems.Add(value, fmt::format("wrong type for \"hotkeys\": want a mapping, got {}", Describe(value)),
                 &key);
    return;
  }
  std::vector<std::string_view> names;
  names.reserve(kHotkeyFields.size());
  for (const auto& f : kHotkeyFields) names.push_back(f.name);
  ForEachField(value, "hotkeys", names, problems,
               [&](std::string_view name, const YAML::Node& k, const YAML::Node& v) {
                 // The result is dereferenced without comparing it to end, so name must be one of
                 // the table's names.
                 const auto& field = *std::find_if(kHotkeyFields.begin(), kHotkeyFields.end(),
                                                   [&](const HotkeyField& f) { return f.name == name; });
                 // An empty value here unbinds this one action, unlike an empty "hotkeys:", which
                 // changes nothing. A wrong type or an unknown key name is reported and leaves the
                 // earlier binding in place.
                 if (v.IsNull() || (v.IsScalar() && v.Scalar().empty())) {
                   (into.*field.field).reset();
                   return;
                 }
                 if (!v.IsScalar()) {
                   problems.Add(
                       v, fmt::format("wrong type for \"{}\": want a key name, got {}", name, Describe(v)),
                       &k);
                   return;
                 }
                 auto parsed = uiterm::KeyUnmarshalText(v.Scalar());
                 if (!parsed) {
                   problems.Add(v, fmt::format("\"{}\": {}", name, parsed.error()), &k);
                   return;
                 }
                 into.*field.field = *parsed;
               });
}

void EncodeHotkeys(YAML::Emitter& out, const Hotkeys& h) {
  const Hotkeys defaults = DefaultHotkeys();
  out << YAML::BeginMap;
  for (const auto& f : kHotkeyFields) {
    if (f.omitWhenUnbound && !(h.*f.field)) continue;
    // An omitted entry reads back the same only when decoding starts from DefaultHotkeys.
    if (f.omitWhenDefault && h.*f.field == defaults.*f.field) continue;
    out << YAML::Key << std::string(f.name) << YAML::Value;
    if (const auto& k = h.*f.field) {
      out << uiterm::KeyMarshalText(*k);
    } else {
      // Written out because leaving the name away would not unbind it: without "talk" in the file,
      // a record that starts from the defaults keeps F1.
      out << YAML::Null;
    }
  }
  out << YAML::EndMap;
}

}  // namespace detail
}  // namespace config
