#include "config/user_config.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <system_error>

#include "config/file_io.h"
#include "config/notify_template.h"
#include "config/yaml_strict.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "uiterm/utf8.h"

namespace config {

using detail::Problems;

// ---- the document ----

exportableConfig DefaultConfig() {
  exportableConfig c;
  c.Hotkeys = DefaultHotkeys();
  c.MicVolume = 1.0f;
  c.InputDevice = "";
  c.OutputDevice = "";
  c.Servers = std::vector<server>();
  c.DefaultServer = std::string(kDefaultServer);
  c.Username = "";
  c.NotifyCommand = "";
  return c;
}

namespace {

void fillDefaults(exportableConfig& c) {
  const exportableConfig d = DefaultConfig();
  if (!c.Hotkeys) c.Hotkeys = d.Hotkeys;
  if (!c.MicVolume) c.MicVolume = d.MicVolume;
  if (!c.InputDevice) c.InputDevice = d.InputDevice;
  if (!c.OutputDevice) c.OutputDevice = d.OutputDevice;
  if (!c.Servers) c.Servers = d.Servers;
  if (!c.DefaultServer) c.DefaultServer = d.DefaultServer;
  if (!c.Username) c.Username = d.Username;
  if (!c.NotifyCommand) c.NotifyCommand = d.NotifyCommand;
}

eUser decodeUser(const YAML::Node& map, Problems& p) {
  eUser u;
  detail::ForEachField(map, "a user", {"username", "boost", "volume"}, p,
                       [&](std::string_view name, const YAML::Node& k, const YAML::Node& v) {
                         if (name == "username") {
                           if (auto s = detail::DecodeString(name, k, v, p)) u.Username = std::move(*s);
                         } else if (name == "boost") {
                           if (auto b = detail::DecodeUint16(name, k, v, p)) u.Boost = *b;
                         } else if (auto f = detail::DecodeFloat(name, k, v, p)) {
                           u.Volume = *f;
                         }
                       });
  return u;
}

// A list whose entries are mappings; anything else is reported.
template <class T, class F>
std::optional<std::vector<T>> decodeList(std::string_view field, std::string_view entry, const YAML::Node& k,
                                         const YAML::Node& v, Problems& p, F decodeEntry) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsSequence()) {
    p.Add(v, fmt::format("wrong type for \"{}\": want a list, got {}", field, detail::Describe(v)), &k);
    return std::nullopt;
  }
  std::vector<T> out;
  for (const auto& item : v) {
    if (!item.IsMap()) {
      p.Add(item,
            fmt::format("wrong type for an entry of \"{}\": want {}, got {}", field, entry,
                        detail::Describe(item)),
            &k);
      continue;
    }
    out.push_back(decodeEntry(item));
  }
  return out;
}

server decodeServer(const YAML::Node& map, Problems& p) {
  server s;
  detail::ForEachField(
      map, "a server", {"host", "port", "users", "certificate"}, p,
      [&](std::string_view name, const YAML::Node& k, const YAML::Node& v) {
        if (name == "host") {
          if (auto h = detail::DecodeString(name, k, v, p)) s.Host = std::move(*h);
        } else if (name == "certificate") {
          // A pin that does not parse must never read as "no pin", which
          // would quietly fall back to trusting whatever chains to a root.
          if (auto text = detail::DecodeString(name, k, v, p)) {
            if (auto f = quorle::ParseFingerprint(*text)) {
              s.Certificate = quorle::FormatFingerprint(*f);
            } else if (!text->empty()) {
              p.Add(v, "\"certificate\": not a SHA-256 fingerprint (32 hex bytes separated by colons)", &k);
            }
          }
        } else if (name == "port") {
          if (auto port = detail::DecodeInt(name, k, v, p)) s.Port = *port;
        } else if (auto users = decodeList<eUser>(name, "a user (username, boost, volume)", k, v, p,
                                                  [&](const YAML::Node& n) { return decodeUser(n, p); })) {
          s.Users = std::move(*users);
        }
      });
  return s;
}

void decodeDocument(const YAML::Node& root, exportableConfig& c, Problems& p) {
  if (root.IsNull()) return;  // an empty file: all defaults
  if (!root.IsMap()) {
    p.Add(root, fmt::format("wrong type for the document: want a mapping, got {}", detail::Describe(root)));
    return;
  }
  detail::ForEachField(
      root, "",
      {"hotkeys", "micvolume", "inputdevice", "outputdevice", "servers", "defaultserver", "username",
       "notifycommand", "chatlog", "chatloghistory", "widelayout", "forcetunnel", "playbackperiod",
       "playbackperiods", "transmission", "identity"},
      p, [&](std::string_view name, const YAML::Node& k, const YAML::Node& v) {
        if (name == "hotkeys") {
          detail::DecodeHotkeys(k, v, *c.Hotkeys, p);
        } else if (name == "micvolume") {
          c.MicVolume = detail::DecodeFloat(name, k, v, p);
        } else if (name == "inputdevice") {
          c.InputDevice = detail::DecodeString(name, k, v, p);
        } else if (name == "outputdevice") {
          c.OutputDevice = detail::DecodeString(name, k, v, p);
        } else if (name == "servers") {
          c.Servers = decodeList<server>(name, "a server (host, port, users)", k, v, p,
                                         [&](const YAML::Node& n) { return decodeServer(n, p); });
        } else if (name == "defaultserver") {
          c.DefaultServer = detail::DecodeString(name, k, v, p);
        } else if (name == "username") {
          c.Username = detail::DecodeString(name, k, v, p);
        } else if (name == "identity") {
          c.Identity = detail::DecodeString(name, k, v, p);
        } else if (name == "chatlog") {
          c.ChatLog = detail::DecodeBool(name, k, v, p);
        } else if (name == "chatloghistory") {
          c.ChatLogHistory = detail::DecodeIntIn(name, k, v, 0, kMaxChatLogHistory, p);
        } else if (name == "widelayout") {
          c.WideLayout = detail::DecodeBool(name, k, v, p);
        } else if (name == "forcetunnel") {
          c.ForceTunnel = detail::DecodeBool(name, k, v, p);
        } else if (name == "playbackperiod") {
          c.PlaybackPeriod = detail::DecodeIntIn(name, k, v, kMinPlaybackPeriod, kMaxPlaybackPeriod, p);
        } else if (name == "playbackperiods") {
          c.PlaybackPeriods = detail::DecodeIntIn(name, k, v, kMinPlaybackPeriods, kMaxPlaybackPeriods, p);
        } else if (name == "transmission") {
          detail::DecodeTransmission(k, v, c.Transmission, p);
        } else {
          c.NotifyCommand = detail::DecodeString(name, k, v, p);
          // Checked here, so a command that could not be
          // filled safely stops the start with its line.
          if (c.NotifyCommand) {
            if (auto t = NotifyTemplate::Scan(*c.NotifyCommand); !t)
              p.Add(v, fmt::format("\"notifycommand\": {}", t.error()), &k);
          }
        }
      });
}

// A cursor over a scalar's text for the checks below. Each check reads the
// text once from left to right and never backtracks, so its cost and depth
// do not grow with the length (a name can be a million characters long).
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }
  // Takes c if it is next.
  bool Eat(char c) {
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Takes one of these characters if it is next.
  bool EatOneOf(std::string_view set) {
    if (Done() || set.find(s_[i_]) == std::string_view::npos) return false;
    ++i_;
    return true;
  }
  // Takes a run of these characters; how many.
  size_t EatRun(std::string_view set) {
    const size_t from = i_;
    while (!Done() && set.find(s_[i_]) != std::string_view::npos) ++i_;
    return i_ - from;
  }
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsOrUnderscore = "0123456789_";

// A decimal as YAML 1.1 writes it: a digit, then digits and underscores.
bool eatDecimal(Scan& sc) { return sc.EatOneOf(kDigits) && (sc.EatRun(kDigitsOrUnderscore), true); }

// The base-60 groups ":5", ":59" (at least one), each of one digit or of two
// with the first at most 5. A group ends at the next ':' or the text's end
// or a '.', never at a digit, so the whole run of digits is the group.
bool eatSexagesimalGroups(Scan& sc) {
  bool any = false;
  while (sc.Eat(':')) {
    const std::string_view rest = sc.Rest();
    const size_t n = sc.EatRun(kDigits);
    if (n == 0 || n > 2 || (n == 2 && rest[0] > '5')) return false;
    any = true;
  }
  return any;
}

bool eatExponent(Scan& sc) {
  if (!sc.EatOneOf("eE")) return false;
  sc.EatOneOf("+-");
  return sc.EatRun(kDigits) > 0;
}

bool isSpecialWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",   "no",  "No",  "NO",   "true", "True", "TRUE",
      "false", "False", "FALSE", "on",  "On",  "ON", "off", "Off", "OFF", "null", "Null", "NULL", "~"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Integers of YAML 1.1 and 1.2: 0b1010, 0x_FF, 0o17 or 017, 1_000, 1:30:00,
// each with an optional sign.
bool isInteger(std::string_view s) {
  auto whole = [&](auto&& body) {
    Scan sc(s);
    sc.EatOneOf("+-");
    return body(sc) && sc.Done();
  };
  return whole([](Scan& sc) { return sc.Eat('0') && sc.Eat('b') && sc.EatRun("01_") > 0; }) ||
         whole([](Scan& sc) {
           return sc.Eat('0') && sc.Eat('x') && sc.EatRun("0123456789abcdefABCDEF_") > 0;
         }) ||
         whole([](Scan& sc) { return sc.Eat('0') && (sc.Eat('o'), true) && sc.EatRun("01234567_") > 0; }) ||
         whole([](Scan& sc) { return eatDecimal(sc); }) || whole([](Scan& sc) {
           return sc.EatOneOf("123456789") && (sc.EatRun(kDigitsOrUnderscore), true) &&
                  eatSexagesimalGroups(sc);
         });
}

// Floats of YAML 1.1 and 1.2: 1.5, .5, 1., 1e5, 1.5e-3, 1:30.5, .inf, .nan,
// each but .nan with an optional sign.
bool isFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  auto whole = [&](auto&& body) {
    Scan sc(s);
    sc.EatOneOf("+-");
    return body(sc) && sc.Done();
  };
  return whole([](Scan& sc) {
           if (sc.EatOneOf(kDigits)) sc.EatRun(kDigitsOrUnderscore);
           if (!sc.Eat('.')) return false;
           sc.EatRun(kDigitsOrUnderscore);
           return sc.Done() || eatExponent(sc);
         }) ||
         whole([](Scan& sc) { return eatDecimal(sc) && eatExponent(sc); }) || whole([](Scan& sc) {
           return eatDecimal(sc) && eatSexagesimalGroups(sc) && sc.Eat('.') &&
                  (sc.EatRun(kDigitsOrUnderscore), true);
         }) ||
         whole([](Scan& sc) {
           const std::string_view r = sc.Rest();
           return r == ".inf" || r == ".Inf" || r == ".INF";
         });
}

// Whether a plain scalar with this text would be read as something other
// than a string by a YAML 1.1 or 1.2 reader (a boolean, null, a number).
// Our own reader takes any scalar as a string, but the file is also read by
// people and by other tools.
bool looksLikeNonString(const std::string& s) {
  return isSpecialWord(s) || isInteger(s) || isFloat(s) || detail::ParseFloat(s).has_value();
}

// Where the text's second document begins, if it has one. yaml-cpp reads
// some stray characters (a lone ",") as an endless run of empty documents,
// so the documents are counted through the parser's events, two at most,
// rather than all loaded.
std::optional<YAML::Mark> secondDocument(const std::string& text) {
  class Counter : public YAML::EventHandler {
   public:
    int documents = 0;
    std::optional<YAML::Mark> second;
    void OnDocumentStart(const YAML::Mark&) override { ++documents; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& m, YAML::anchor_t) override { node(m); }
    void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { node(m); }
    void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string&) override {
      node(m);
    }
    void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
      node(m);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
      node(m);
    }
    void OnMapEnd() override {}

   private:
    // The second document's position is that of its first node.
    void node(const YAML::Mark& m) {
      if (documents == 2 && !second) second = m;
    }
  };
  std::istringstream in(text);
  YAML::Parser parser(in);
  Counter counter;
  while (counter.documents < 2 && parser.HandleNextDocument(counter)) {
  }
  if (counter.documents < 2) return std::nullopt;
  return counter.second.value_or(YAML::Mark::null_mark());
}

// Whether the text holds a character that yaml-cpp would write as it is in
// a plain scalar but a reader takes as something else: a carriage return
// reads as a line break, and other control characters, the C1 range and the
// byte-order mark are not allowed in a plain scalar at all. Double quotes
// write each of them as an escape.
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    const auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;                       // U+0080..U+009F
    if (b == 0xEF && next(1) == 0xBB && next(2) == 0xBF) return true;                       // U+FEFF
    if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;  // U+2028, U+2029
  }
  return false;
}

void encodeString(YAML::Emitter& out, const std::string& s) {
  if (looksLikeNonString(s) || hasControlCharacter(s)) out << YAML::DoubleQuoted;
  out << s;
}

void encodeList(YAML::Emitter& out, bool empty) {
  // An empty block list has no text of its own; the flow form "[]" reads
  // back as an empty list.
  if (empty) out << YAML::Flow;
  out << YAML::BeginSeq;
}

}  // namespace

quorle::Result<exportableConfig> DecodeConfig(std::string_view text) {
  exportableConfig c;
  c.Hotkeys = DefaultHotkeys();
  Problems p;
  try {
    const std::string doc(text);
    decodeDocument(YAML::Load(doc), c, p);
    // A second document would be read by nobody; saying so beats dropping
    // what the user wrote there.
    if (auto second = secondDocument(doc)) p.Add(*second, "a second document; the file holds one");
  } catch (const YAML::ParserException& e) {
    if (e.mark.is_null()) return quorle::Fail(e.msg);
    return quorle::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    // yaml-cpp's other exceptions mean a node was used the wrong way; the
    // checks above should make that impossible, but a file must never be
    // able to take the program down.
    return quorle::Fail(fmt::format("config: {}", e.what()));
  }
  if (!p.Empty()) return quorle::Fail(p.Text());
  fillDefaults(c);
  return c;
}

quorle::Result<std::string> EncodeConfig(const exportableConfig& in) {
  exportableConfig c = in;
  fillDefaults(c);
  try {
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    out << YAML::BeginMap;
    out << YAML::Key << "hotkeys" << YAML::Value;
    detail::EncodeHotkeys(out, *c.Hotkeys);
    out << YAML::Key << "micvolume" << YAML::Value << detail::FormatFloat(*c.MicVolume);
    out << YAML::Key << "inputdevice" << YAML::Value;
    encodeString(out, *c.InputDevice);
    out << YAML::Key << "outputdevice" << YAML::Value;
    encodeString(out, *c.OutputDevice);
    out << YAML::Key << "servers" << YAML::Value;
    encodeList(out, c.Servers->empty());
    for (const server& s : *c.Servers) {
      out << YAML::BeginMap;
      out << YAML::Key << "host" << YAML::Value;
      encodeString(out, s.Host);
      out << YAML::Key << "port" << YAML::Value << fmt::format("{}", s.Port);
      if (!s.Certificate.empty()) {
        out << YAML::Key << "certificate" << YAML::Value;
        encodeString(out, s.Certificate);
      }
      out << YAML::Key << "users" << YAML::Value;
      encodeList(out, s.Users.empty());
      for (const eUser& u : s.Users) {
        out << YAML::BeginMap;
        out << YAML::Key << "username" << YAML::Value;
        encodeString(out, u.Username);
        out << YAML::Key << "boost" << YAML::Value << fmt::format("{}", u.Boost);
        out << YAML::Key << "volume" << YAML::Value << detail::FormatFloat(u.Volume);
        out << YAML::EndMap;
      }
      out << YAML::EndSeq;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "defaultserver" << YAML::Value;
    encodeString(out, *c.DefaultServer);
    out << YAML::Key << "username" << YAML::Value;
    encodeString(out, *c.Username);
    out << YAML::Key << "notifycommand" << YAML::Value;
    encodeString(out, *c.NotifyCommand);
    if (c.ChatLog) out << YAML::Key << "chatlog" << YAML::Value << (*c.ChatLog ? "true" : "false");
    if (c.ChatLogHistory)
      out << YAML::Key << "chatloghistory" << YAML::Value << fmt::format("{}", *c.ChatLogHistory);
    if (c.WideLayout) out << YAML::Key << "widelayout" << YAML::Value << (*c.WideLayout ? "true" : "false");
    if (c.ForceTunnel)
      out << YAML::Key << "forcetunnel" << YAML::Value << (*c.ForceTunnel ? "true" : "false");
    if (c.PlaybackPeriod)
      out << YAML::Key << "playbackperiod" << YAML::Value << fmt::format("{}", *c.PlaybackPeriod);
    if (c.PlaybackPeriods)
      out << YAML::Key << "playbackperiods" << YAML::Value << fmt::format("{}", *c.PlaybackPeriods);
    if (c.Transmission) {
      out << YAML::Key << "transmission" << YAML::Value;
      detail::EncodeTransmission(out, *c.Transmission);
    }
    if (c.Identity) {
      out << YAML::Key << "identity" << YAML::Value;
      encodeString(out, *c.Identity);
    }
    out << YAML::EndMap;
    if (!out.good())
      return quorle::Fail(fmt::format("config: cannot encode the document: {}", out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return quorle::Fail(fmt::format("config: cannot encode the document: {}", e.what()));
  }
}

std::string ParseErrorMessage(std::string_view path, const quorle::Error& err) {
  return fmt::format("Error parsing \"{}\".\n{}", path, err.Message());
}

// ---- the configuration object ----

Config::Config(std::string fn) : fn_(std::move(fn)), config_(DefaultConfig()) {}

quorle::Status Config::LoadConfig() {
  auto text = detail::ReadConfigFile(fn_);
  std::optional<quorle::Result<exportableConfig>> doc;
  if (text && *text) doc = DecodeConfig(**text);

  std::lock_guard lock(mu_);
  config_ = DefaultConfig();
  userIndex_.clear();
  keep_.reset();
  if (!text) {
    // Treating it as missing would let the next save replace the user's
    // file with defaults.
    keep_ = quorle::Error(fmt::format("{}; not replacing it", text.error().Message()));
    return {};
  }
  if (!doc) return {};
  if (!*doc) {
    keep_ = quorle::Error(fmt::format("config: \"{}\" could not be decoded; not replacing it", fn_));
    return quorle::Fail((*doc).error());
  }
  config_ = std::move(**doc);
  return {};
}

quorle::Status Config::SaveConfig() {
  std::lock_guard save(saveMu_);
  quorle::Result<std::string> text;
  {
    std::lock_guard lock(mu_);
    if (keep_) return quorle::Fail(*keep_);
    text = EncodeConfig(config_);
  }
  if (!text) return quorle::Fail(text.error());
  return detail::WriteFileAtomic(fn_, *text);
}

std::string Config::GetNotifyCommand() const {
  std::lock_guard lock(mu_);
  return *config_.NotifyCommand;
}

bool Config::GetChatLog() const {
  std::lock_guard lock(mu_);
  return config_.ChatLog.value_or(true);
}

int Config::GetChatLogHistory() const {
  std::lock_guard lock(mu_);
  return config_.ChatLogHistory.value_or(kDefaultChatLogHistory);
}

quorle::Status WritePrivateFile(const std::string& path, std::string_view data) {
  return detail::WriteFileAtomic(path, data);
}

std::string Config::GetIdentity() const {
  std::lock_guard lock(mu_);
  return config_.Identity.value_or("");
}

void Config::SetIdentity(std::string path) {
  std::lock_guard lock(mu_);
  config_.Identity = std::move(path);
}

bool Config::GetWideLayout() const {
  std::lock_guard lock(mu_);
  return config_.WideLayout.value_or(false);
}

bool Config::GetForceTunnel() const {
  std::lock_guard lock(mu_);
  return config_.ForceTunnel.value_or(false);
}

int Config::GetPlaybackPeriod() const {
  std::lock_guard lock(mu_);
  return config_.PlaybackPeriod.value_or(kDefaultPlaybackPeriod);
}

int Config::GetPlaybackPeriods() const {
  std::lock_guard lock(mu_);
  return config_.PlaybackPeriods.value_or(kDefaultPlaybackPeriods);
}

std::string Config::GetInputDevice() const {
  std::lock_guard lock(mu_);
  return *config_.InputDevice;
}

std::string Config::GetOutputDevice() const {
  std::lock_guard lock(mu_);
  return *config_.OutputDevice;
}

std::string Config::GetDefaultServer() const {
  std::lock_guard lock(mu_);
  return *config_.DefaultServer;
}

std::string Config::GetUsername() const {
  std::lock_guard lock(mu_);
  return *config_.Username;
}

config::Transmission Config::GetTransmission() const {
  std::lock_guard lock(mu_);
  return config_.Transmission.value_or(config::Transmission{});
}

float Config::GetMicVolume() const {
  std::lock_guard lock(mu_);
  return *config_.MicVolume;
}

void Config::SetMicVolume(float v) {
  std::lock_guard lock(mu_);
  config_.MicVolume = v;
}

void Config::SetDefaultServer(std::string address) {
  std::lock_guard lock(mu_);
  config_.DefaultServer = std::move(address);
}

exportableConfig Config::Snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Config::applyStored(std::string_view address, const std::string& name, std::atomic<uint16_t>& boost,
                         std::atomic<float>& volume) {
  const HostPort key = makeHostPort(address);
  std::lock_guard lock(mu_);
  // A user merely seen gets the values a new entry would hold, and no entry.
  const eUser* e = storedEntry(key, name);
  boost.store(!e || e->Boost == 0 ? 1 : e->Boost);
  volume.store(e ? e->Volume : 1.0f);
}

void Config::storeCurrent(std::string_view address, const std::string& name, uint16_t boost, float volume) {
  const HostPort key = makeHostPort(address);
  std::lock_guard lock(mu_);
  eUser& e = userEntry(key, name);
  e.Boost = boost;
  e.Volume = volume;
}

std::optional<quorle::Fingerprint> Config::ServerPin(std::string_view address) const {
  const HostPort key = makeHostPort(address);
  std::lock_guard lock(mu_);
  const auto i = serverIndex(*config_.Servers, key);
  if (!i) return std::nullopt;
  return quorle::ParseFingerprint((*config_.Servers)[*i].Certificate);
}

void Config::SetServerPin(std::string_view address, const quorle::Fingerprint& pin) {
  const HostPort key = makeHostPort(address);
  std::lock_guard lock(mu_);
  findServer(*config_.Servers, key).Certificate = quorle::FormatFingerprint(pin);
}

void Config::UpdateUser(quorle::User& u) {
  const quorle::ClientPtr client = u.GetClient();
  if (!client || !client->Config) return;
  applyStored(client->Config->Address, u.Name, u.Boost, u.Volume);
}

void Config::UpdateConfig(const quorle::User& u) {
  const quorle::ClientPtr client = u.GetClient();
  if (!client || !client->Config) return;
  storeCurrent(client->Config->Address, u.Name, u.Boost.load(), u.Volume.load());
}

quorle::Result<std::unique_ptr<Config>> NewConfig(std::string_view path) {
  auto fn = resolvePath(path);
  if (!fn) return quorle::Fail(fn.error());
  auto c = std::make_unique<Config>(*fn);
  if (auto st = c->LoadConfig(); !st) return quorle::Fail(ParseErrorMessage(*fn, st.error()));
  return c;
}

// ---- paths ----

quorle::Result<std::string> homeDirectory() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) {
      return quorle::Fail(fmt::format("config: cannot look up the home directory of user id {}: {}", uid,
                                      std::generic_category().message(err)));
    }
    if (found == nullptr) {
      return quorle::Fail(fmt::format("config: user id {} is not in the user database", uid));
    }
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return quorle::Fail(fmt::format("config: user id {} has no home directory", uid));
    }
    return std::string(found->pw_dir);
  }
}

quorle::Result<std::string> resolvePath(std::string_view path,
                                        const std::function<quorle::Result<std::string>()>& home) {
  const bool tilde = path.starts_with("~/");
  const auto var = path.find("$HOME");
  if (!tilde && var == std::string_view::npos) return std::string(path);
  auto dir = home();
  if (!dir) return quorle::Fail(dir.error());
  std::string out(path);
  if (var != std::string_view::npos) {
    out.replace(var, 5, *dir);
  } else {
    out.replace(0, 1, *dir);
  }
  return out;
}

quorle::Result<std::string> resolvePath(std::string_view path) { return resolvePath(path, homeDirectory); }

// ---- servers and users ----

namespace {

std::optional<int> decimalPort(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

HostPort makeHostPort(std::string_view address) {
  HostPort whole{std::string(address), kDefaultPort};
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return whole;
    const std::string_view literal = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return {std::string(literal), kDefaultPort};
    if (!rest.starts_with(':')) return whole;
    if (auto port = decimalPort(rest.substr(1))) return {std::string(literal), *port};
    return whole;
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return whole;
  std::string_view portText = address.substr(colon + 1);
  portText = portText.substr(0, portText.find(':'));
  if (auto port = decimalPort(portText)) return {std::string(address.substr(0, colon)), *port};
  return whole;
}

std::optional<size_t> serverIndex(const std::vector<server>& servers, const HostPort& key) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].Port == key.Port && servers[i].Host == key.Host) return i;
  }
  return std::nullopt;
}

server& findServer(std::vector<server>& servers, const HostPort& key) {
  if (const auto i = serverIndex(servers, key)) return servers[*i];
  servers.push_back(server{key.Host, key.Port, {}});
  return servers.back();
}

namespace {

// The name as it reads back from the file. yaml-cpp cannot write every text
// in every style: in a quoted string it writes an invalid byte, and each of
// the 66 Unicode noncharacters (U+FDD0..U+FDEF, U+xxFFFE, U+xxFFFF), as
// U+FFFD. Whether a name is quoted depends on all of it, so it is written
// the way the file writes a user's name and read back.
std::string asWritten(const std::string& name) {
  // Most names hold neither, and this runs for every user who joins.
  bool plainText = true;
  for (size_t i = 0; i < name.size() && plainText;) {
    const size_t at = i;
    const char32_t c = uiterm::DecodeRune(name, i);
    plainText =
        !(c == uiterm::RuneError && i == at + 1) && !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
  }
  if (plainText) return name;
  try {
    YAML::Emitter out;
    out << YAML::BeginSeq << YAML::BeginMap << YAML::Key << "username" << YAML::Value;
    encodeString(out, name);
    out << YAML::EndMap << YAML::EndSeq;
    if (!out.good()) return name;
    const YAML::Node back = YAML::Load(out.c_str());
    return back[0]["username"].as<std::string>();
  } catch (const std::exception&) {
    return name;
  }
}

}  // namespace

eUser& findUser(server& s, const std::string& name) {
  // A name the file cannot hold as it is is kept as it reads back;
  // otherwise every session would add another entry for the same user.
  const std::string stored = asWritten(name);
  for (eUser& u : s.Users) {
    if (u.Username == stored) return u;
  }
  s.Users.push_back(eUser{stored, 1, 1.0f});
  return s.Users.back();
}

Config::Indexed Config::indexOf(const HostPort& key, bool add) {
  server* s = nullptr;
  if (add) {
    s = &findServer(*config_.Servers, key);
  } else if (const auto i = serverIndex(*config_.Servers, key)) {
    s = &(*config_.Servers)[*i];
  } else {
    return {};  // looking up must not add a server to the file
  }
  UserIndex& index = userIndex_[key.Host + '\0' + std::to_string(key.Port)];
  if (index.indexed > s->Users.size()) index = UserIndex{};
  // The first entry of a name wins, as in findUser's walk.
  for (; index.indexed < s->Users.size(); ++index.indexed)
    index.at.try_emplace(s->Users[index.indexed].Username, index.indexed);
  return {s, &index};
}

const eUser* Config::storedEntry(const HostPort& key, const std::string& name) {
  const auto [s, index] = indexOf(key, false);
  if (!s || s->Users.empty()) return nullptr;
  auto it = index->at.find(asWritten(name));
  return it == index->at.end() ? nullptr : &s->Users[it->second];
}

eUser& Config::userEntry(const HostPort& key, const std::string& name) {
  const auto [s, index] = indexOf(key, true);
  std::string stored = asWritten(name);
  auto [it, added] = index->at.try_emplace(std::move(stored), s->Users.size());
  if (added) {
    s->Users.push_back(eUser{it->first, 1, 1.0f});
    index->indexed = s->Users.size();
  }
  return s->Users[it->second];
}

}  // namespace config
