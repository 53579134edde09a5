/*
 * Translates the transmission setting between its YAML mapping and a Transmission struct, with one
 * word table serving both directions. Decoding starts from the struct's defaults, overwrites the
 * fields that read correctly and gathers complaints in the shared Problems, which makes
 * DecodeConfig reject the whole document. Encoding writes the complete mapping under a key the
 * caller has already emitted.
 */
#include "config/transmission_config.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "config/yaml_strict.h"

namespace config {
namespace {

// A new mode needs a row here and a larger array size; without the row it would be saved as "ptt"
// and its own word would not parse.
constexpr std::array<std::pair<TransmitMode, std::string_view>, 3> kModeNames{{
    {TransmitMode::PushToTalk, "ptt"},
    {TransmitMode::VoiceActivation, "vad"},
    {TransmitMode::Continuous, "continuous"},
}};

}  // namespace

std::string_view TransmitModeName(TransmitMode m) {
  for (const auto& [mode, name] : kModeNames)
    if (mode == m) return name;
  return "ptt";
}

// The match is exact and case-sensitive, so "PTT" gives nullopt.
std::optional<TransmitMode> ParseTransmitMode(std::string_view word) {
  for (const auto& [mode, name] : kModeNames)
    if (name == word) return mode;
  return std::nullopt;
}

namespace detail {

void DecodeTransmission(const YAML::Node& key, const YAML::Node& value, std::optional<Transmission>& into,
                        Problems& problems) {
  Transmission t;
  // A key with nothing after it still engages the optional, with all defaults, so the setting is
  // written back on the next save.
  if (value.IsNull() || (value.IsScalar() && value.Scalar().empty())) {
    into = t;
    return;
  }
  if (!value.IsMap()) {
    problems.Add(
        value, fmt::format("wrong type for \"transmission\": want a mapping, got {}", Describe(value)), &key);
    return;
  }
  ForEachField(
      value, "transmission",
      {"mode", "noisesuppression", "automaticgain", "gaintarget", "voicedetection", "threshold", "hold",
       "meter"},
      problems, [&](std::string_view name, const YAML::Node& k, const YAML::Node& v) {
        auto flag = [&](bool& field) {
          if (auto b = DecodeBool(name, k, v, problems)) field = *b;
        };
        auto level = [&](float& field, float low, float high) {
          auto f = DecodeFloat(name, k, v, problems);
          if (!f) return;
          // Written as a negated range test so that NaN, which fails both comparisons, is rejected
          // too. Both ends are allowed: for gaintarget -30 and -18 pass, -17.5 is reported and the
          // field keeps -20.
          if (!(*f >= low && *f <= high)) {
            problems.Add(
                v, fmt::format("\"{}\": {} is out of range ({} to {} dBFS)", name, v.Scalar(), low, high),
                &k);
            return;
          }
          field = *f;
        };
        if (name == "mode") {
          auto word = DecodeString(name, k, v, problems);
          if (!word) return;
          if (auto m = ParseTransmitMode(*word)) {
            t.Mode = *m;
          } else {
            problems.Add(v, fmt::format("\"mode\": want ptt, vad or continuous, got {}", Describe(v)), &k);
          }
        } else if (name == "noisesuppression") {
          flag(t.NoiseSuppression);
        } else if (name == "automaticgain") {
          flag(t.AutomaticGain);
        } else if (name == "gaintarget") {
          level(t.GainTarget, -30, -18);
        } else if (name == "voicedetection") {
          flag(t.VoiceDetection);
        } else if (name == "threshold") {
          level(t.Threshold, -90, 0);
        } else if (name == "hold") {
          if (auto ms = DecodeIntIn(name, k, v, 0, kMaxHoldMs, problems)) t.HoldMs = *ms;
        } else {
          // Only "meter" is left here. A name added to the list above without its own branch would
          // end up setting Meter.
          flag(t.Meter);
        }
      });
  // Reached even when fields were reported; those hold their defaults.
  into = t;
}

// Every field is written, defaults included, so a mapping that held only "mode" comes back with
// all eight keys.
void EncodeTransmission(YAML::Emitter& out, const Transmission& t) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  out << YAML::BeginMap;
  out << YAML::Key << "mode" << YAML::Value << std::string(TransmitModeName(t.Mode));
  out << YAML::Key << "noisesuppression" << YAML::Value << flag(t.NoiseSuppression);
  out << YAML::Key << "automaticgain" << YAML::Value << flag(t.AutomaticGain);
  out << YAML::Key << "gaintarget" << YAML::Value << FormatFloat(t.GainTarget);
  out << YAML::Key << "voicedetection" << YAML::Value << flag(t.VoiceDetection);
  out << YAML::Key << "threshold" << YAML::Value << FormatFloat(t.Threshold);
  out << YAML::Key << "hold" << YAML::Value << fmt::format("{}", t.HoldMs);
  out << YAML::Key << "meter" << YAML::Value << flag(t.Meter);
  out << YAML::EndMap;
}

}  // namespace detail
}  // namespace config
