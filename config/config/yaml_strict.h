#pragma once
// Strict decoding helpers shared by the document and the hot-key decoder.
// yaml-cpp is lenient where the file must not be: it keeps both pairs of a
// repeated key and converts any scalar to any type it can. These helpers
// check each node and collect every problem with its line, so that one run
// tells the user everything that is wrong with the file.
//
// Internal to the config library: nothing here is part of its interface.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {
struct Hotkeys;
struct Transmission;
}  // namespace config

namespace config::detail {

class Problems {
 public:
  // Records "line N: what" for the node (or for `fallback` when the node
  // carries no position, as an empty value does).
  void Add(const YAML::Node& at, std::string_view what, const YAML::Node* fallback = nullptr);
  // Records "line N: what" for a position in the text.
  void Add(const YAML::Mark& at, std::string_view what);
  bool Empty() const { return lines_.empty(); }
  // Every problem, one per line, in the order found.
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
};

// A short description of what a node holds, for messages: the scalar's text
// in quotes, or "a mapping", "a sequence", "null".
std::string Describe(const YAML::Node& n);

// Calls fn(name, key, value) for every pair of the mapping whose key is one
// of `known`. Unknown keys, keys that are not plain names and repeated keys
// are reported (naming `where` when it is not empty) and skipped.
void ForEachField(const YAML::Node& map, std::string_view where, const std::vector<std::string_view>& known,
                  Problems& problems,
                  const std::function<void(std::string_view, const YAML::Node&, const YAML::Node&)>& fn);

// Scalar decoders. Each reports a wrong type against the value (or the key
// when the value has no position) and returns nullopt; a null value also
// gives nullopt but is not a problem: the setting stays absent.
std::optional<std::string> DecodeString(std::string_view field, const YAML::Node& key,
                                        const YAML::Node& value, Problems& problems);
std::optional<float> DecodeFloat(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                                 Problems& problems);
std::optional<int> DecodeInt(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                             Problems& problems);
// A whole number from lo to hi.
std::optional<int> DecodeIntIn(std::string_view field, const YAML::Node& key, const YAML::Node& value, int lo,
                               int hi, Problems& problems);
// true or false, plain (YAML 1.2's spellings: true, True, TRUE and the same
// for false). The YAML 1.1 words (yes, on, ...) and a quoted "true" are
// refused: they mean different things to different readers.
std::optional<bool> DecodeBool(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                               Problems& problems);
std::optional<uint16_t> DecodeUint16(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                                     Problems& problems);

// The text form of a float: the shortest that reads back to the same value
// (1 for 1.0), and YAML's spellings for infinities and NaN.
std::string FormatFloat(float v);
// Parses FormatFloat's output and YAML's plain float forms.
std::optional<float> ParseFloat(std::string_view s);

// The "hotkeys" setting: null or an empty value keeps `into` as it is;
// inside the mapping, each action named takes the file's key and an action
// given as null or empty loses its binding.
void DecodeHotkeys(const YAML::Node& key, const YAML::Node& value, Hotkeys& into, Problems& problems);
void EncodeHotkeys(YAML::Emitter& out, const Hotkeys& h);

// The "transmission" setting: null or an empty value gives the defaults;
// inside the mapping, each setting left out keeps its default. Nothing is
// stored when the setting has a problem.
void DecodeTransmission(const YAML::Node& key, const YAML::Node& value, std::optional<Transmission>& into,
                        Problems& problems);
void EncodeTransmission(YAML::Emitter& out, const Transmission& t);

}  // namespace config::detail
