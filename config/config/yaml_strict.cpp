/*
 * Walks a YAML mapping key by key and turns its scalars into typed values, gathering every fault
 * in a Problems list instead of stopping at the first. ForEachField checks the keys and hands each
 * accepted pair to a callback; the Decode functions suit such a callback, since they take the same
 * key and value. They return an empty optional both for a null value, which is silent, and for a
 * bad one, which adds a problem. So the result alone does not show failure: the caller must look
 * at the Problems list as well.
 */
#include "config/yaml_strict.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace config::detail {

namespace {

// yaml-cpp numbers lines from 0; people number them from 1.
std::optional<int> lineOf(const YAML::Node& n) {
  // Mark() throws on an invalid node, so this test has to come first.
  if (!n.IsDefined()) return std::nullopt;
  const YAML::Mark m = n.Mark();
  if (m.is_null() || m.line < 0) return std::nullopt;
  return m.line + 1;
}

std::string in(std::string_view where) {
  if (where.empty()) return {};
  return fmt::format(" in {}", where);
}

// A number must be written as one: a quoted "1" is a string in YAML, and
// letting it through would make the file mean different things to different
// readers.
bool isPlainNumberScalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  // The text of 1 and "1" is the same once parsed; only the tag differs. yaml-cpp tags a plain
  // scalar "?" and a quoted one "!". An explicit int or float tag passes too, even on quoted text,
  // so the callers still have to check the digits.
  const std::string& tag = n.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

void wrongType(std::string_view field, std::string_view want, const YAML::Node& key, const YAML::Node& value,
               Problems& problems) {
  problems.Add(value, fmt::format("wrong type for \"{}\": want {}, got {}", field, want, Describe(value)),
               &key);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The line comes from the node at fault, or from fallback when that node has no position. With
// neither, the message is stored without a line prefix.
void Problems::Add(const YAML::Node& at, std::string_view what, const YAML::Node* fallback) {
  std::optional<int> line = lineOf(at);
  if (!line && fallback != nullptr) line = lineOf(*fallback);
  if (line) {
    lines_.push_back(fmt::format("line {}: {}", *line, what));
  } else {
    lines_.emplace_back(what);
  }
}

// For a problem known only by its position, with no node at hand. It counts lines from 1 as lineOf
// does.
void Problems::Add(const YAML::Mark& at, std::string_view what) {
  if (at.is_null() || at.line < 0) {
    lines_.emplace_back(what);
  } else {
    lines_.push_back(fmt::format("line {}: {}", at.line + 1, what));
  }
}

std::string Problems::Text() const {
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: {
      constexpr size_t kMax = 40;
      const std::string& s = n.Scalar();
      if (s.size() > kMax) return fmt::format("\"{}...\"", s.substr(0, kMax));
      return fmt::format("\"{}\"", s);
    }
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

// Calls fn at most once for each known name, in file order. A bad key is reported and skipped and
// the walk goes on, so one pass finds all bad keys of this mapping. For a repeated key the first
// value counts and the later ones never reach fn.
void ForEachField(const YAML::Node& map, std::string_view where, const std::vector<std::string_view>& known,
                  Problems& problems,
                  const std::function<void(std::string_view, const YAML::Node&, const YAML::Node&)>& fn) {
  struct Seen {
    std::string name;
    std::optional<int> line;
  };
  std::vector<Seen> seen;
  for (const auto& kv : map) {
    const YAML::Node& key = kv.first;
    const YAML::Node& value = kv.second;
    if (!key.IsScalar()) {
      problems.Add(key, fmt::format("unknown key {}{}: a key must be a name", Describe(key), in(where)),
                   &value);
      continue;
    }
    const std::string& name = key.Scalar();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      problems.Add(key, fmt::format("unknown key \"{}\"{}", name, in(where)));
      continue;
    }
    auto first = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == name; });
    if (first != seen.end()) {
      if (first->line) {
        problems.Add(key, fmt::format("duplicate key \"{}\"{} (first given at line {})", name, in(where),
                                      *first->line));
      } else {
        problems.Add(key, fmt::format("duplicate key \"{}\"{}", name, in(where)));
      }
      continue;
    }
    // Recorded only after the checks above, so an unknown key given twice is reported as unknown
    // both times, not as a duplicate.
    seen.push_back({name, lineOf(key)});
    fn(name, key, value);
  }
}

std::optional<std::string> DecodeString(std::string_view field, const YAML::Node& key,
                                        const YAML::Node& value, Problems& problems) {
  // Null means "not given", while a quoted empty string is a scalar and comes back as an empty
  // string. Any other scalar is taken as its text, so a plain 123 gives "123".
  if (value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) {
    wrongType(field, "a string", key, value, problems);
    return std::nullopt;
  }
  return value.Scalar();
}

std::optional<float> DecodeFloat(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                                 Problems& problems) {
  if (value.IsNull()) return std::nullopt;
  std::optional<float> v;
  if (isPlainNumberScalar(value)) v = ParseFloat(value.Scalar());
  // Quoted text and text that ParseFloat refuses both end here, including a number too large for a
  // float, such as 1e50.
  if (!v) wrongType(field, "a number", key, value, problems);
  return v;
}

std::optional<int> DecodeInt(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                             Problems& problems) {
  if (value.IsNull()) return std::nullopt;
  if (isPlainNumberScalar(value)) {
    std::string_view s = value.Scalar();
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Splits the two kinds of error: 1.5 or 0x10 is a wrong type, while 99999999999 is all digits
    // and so is reported as out of range. It also proves that s is not empty before s.front() is
    // read.
    if (allDigits(digits)) {
      // from_chars accepts a leading minus but not a plus.
      if (s.front() == '+') s.remove_prefix(1);
      int v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return v;
      problems.Add(value, fmt::format("\"{}\": {} is out of range", field, value.Scalar()), &key);
      return std::nullopt;
    }
  }
  wrongType(field, "a whole number", key, value, problems);
  return std::nullopt;
}

std::optional<int> DecodeIntIn(std::string_view field, const YAML::Node& key, const YAML::Node& value, int lo,
                               int hi, Problems& problems) {
  const std::optional<int> v = DecodeInt(field, key, value, problems);
  // Both bounds are allowed values: with 64 to 8192, 64 passes and 63 is reported. A null or an
  // already reported value is passed on empty, without a second problem.
  if (v && (*v < lo || *v > hi)) {
    problems.Add(value, fmt::format("\"{}\": {} is out of range ({} to {})", field, *v, lo, hi), &key);
    return std::nullopt;
  }
  return v;
}

std::optional<bool> DecodeBool(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                               Problems& problems) {
  if (value.IsNull()) return std::nullopt;
  // Only the three spellings of each word below count; a plain yes, no, on or off is a wrong type,
  // and so is a quoted "true" without a bool tag.
  if (value.IsScalar() && (value.Tag() == "?" || value.Tag() == "tag:yaml.org,2002:bool")) {
    const std::string& s = value.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  wrongType(field, "true or false", key, value, problems);
  return std::nullopt;
}

std::optional<uint16_t> DecodeUint16(std::string_view field, const YAML::Node& key, const YAML::Node& value,
                                     Problems& problems) {
  if (value.IsNull()) return std::nullopt;
  if (isPlainNumberScalar(value)) {
    std::string_view s = value.Scalar();
    // Only a plus is dropped, so -1 fails the digit test and is a wrong type, not out of range.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (allDigits(s)) {
      // Parsed wider than the result so that 70000 is read whole and then refused by the limit,
      // not cut down to 4464. Digits too long even for 64 bits fail through ec and get the same
      // message.
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size() && v <= std::numeric_limits<uint16_t>::max()) {
        return static_cast<uint16_t>(v);
      }
      problems.Add(value, fmt::format("\"{}\": {} is out of range (0 to 65535)", field, value.Scalar()),
                   &key);
      return std::nullopt;
    }
  }
  wrongType(field, "a whole number from 0 to 65535", key, value, problems);
  return std::nullopt;
}

// Writes the spellings of infinity and not-a-number that ParseFloat reads back.
std::string FormatFloat(float v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  // {fmt} prints the shortest text that reads back to the same float.
  return fmt::format("{}", v);
}

std::optional<float> ParseFloat(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // Compared with s, not body, so a signed .nan does not match; it is then refused by from_chars
  // below.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<float>::quiet_NaN();
  // from_chars would also take "inf", "nan" and "infinity", which YAML
  // spells differently; a number starts with a digit or a point.
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.'))
    return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be used up: 1.5x stops at the x and is refused.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace config::detail
