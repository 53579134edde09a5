/*
 * Turns the argument list into an Options value and builds the matching usage text, both driven by
 * the table kOptions. ParseCommandLine goes through the arguments from the left, looks each name
 * up with find and lets the entry's Kind decide how a value is read; textField and switchField
 * then give the field to store it in. A new text or switch option therefore needs a table entry
 * and a line in the matching field function. UsageText walks the same table and takes the defaults
 * from a fresh Options.
 */
#include "tolvan/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace tolvan {

namespace {

enum class Kind { Text, Switch, Integer };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In name order, which is the usage text's order.
constexpr OptionDef kOptions[] = {
    {"buffers", Kind::Integer, "number of audio buffers to use"},
    {"certificate", Kind::Text, "PEM encoded certificate and private key"},
    {"config", Kind::Text, "Path to YAML formatted configuration file"},
    {"fifo", Kind::Text, "path of a FIFO from which to read commands"},
    {"force_tunnel", Kind::Switch, "send voice only through the TLS connection, never by UDP"},
    {"insecure", Kind::Switch, "skip server certificate verification"},
    {"list_devices", Kind::Switch, "do not connect; instead, list available audio devices and exit"},
    {"password", Kind::Text,
     "the password of the server (or set TOLVAN_PASSWORD; once read it is wiped from the process's "
     "argument list)"},
    {"profile", Kind::Switch, "add http server to serve profiles"},
    {"server", Kind::Text, "the server to connect to"},
    {"username", Kind::Text, "the username of the client"},
};

const OptionDef* find(std::string_view name) {
  for (const auto& d : kOptions)
    if (name == d.name) return &d;
  return nullptr;
}

// Returns null for a name it does not list, and the callers dereference the result unchecked, so
// each Text entry of kOptions needs its line here.
std::string* textField(Options& o, std::string_view name) {
  if (name == "server") return &o.server;
  if (name == "username") return &o.username;
  if (name == "password") return &o.password;
  if (name == "certificate") return &o.certificate;
  if (name == "config") return &o.config;
  if (name == "fifo") return &o.fifo;
  return nullptr;
}

bool* switchField(Options& o, std::string_view name) {
  if (name == "insecure") return &o.insecure;
  if (name == "force_tunnel") return &o.force_tunnel;
  if (name == "list_devices") return &o.list_devices;
  if (name == "profile") return &o.profile;
  return nullptr;
}

// An empty result means there is nothing to show, and UsageText then leaves the default out. The
// Integer case reads buffers whatever the name, as the table has a single integer option.
std::string defaultOf(const OptionDef& d) {
  const Options defaults;
  switch (d.kind) {
    case Kind::Integer:
      return std::to_string(defaults.buffers);
    case Kind::Text: {
      Options copy = defaults;
      return *textField(copy, d.name);
    }
    case Kind::Switch:
      return {};  // off
  }
  return {};
}

const char* kindWord(Kind k) {
  switch (k) {
    case Kind::Text:
      return "text";
    case Kind::Switch:
      return "switch";
    case Kind::Integer:
      return "integer";
  }
  return "";
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&](std::string problem) {
    r.kind = ParseResult::Error;
    r.problem = std::move(problem);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option ("-" alone included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--": the end of the options
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? body.substr(eq + 1) : std::string_view();
    const OptionDef* d = find(name);
    if (!d) {
      // Looked at only after the table, and returned at once, so errors further right are not
      // reported.
      if (name == "h" || name == "help") {
        r.kind = ParseResult::Help;
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    switch (d->kind) {
      case Kind::Switch: {
        // A switch never takes the next argument: in "-insecure false" it is turned on, and
        // "false" then ends the parsing as a non-option.
        bool on = true;
        if (hasValue) {
          if (value == "true")
            on = true;
          else if (value == "false")
            on = false;
          else
            return fail(fmt::format("invalid boolean value \"{}\" for -{}", value, name));
        }
        *switchField(r.options, name) = on;
        break;
      }
      case Kind::Text:
      case Kind::Integer: {
        std::string v;
        SecretSpan at;
        if (hasValue) {
          v = std::string(value);
          // Offset of the first byte after "=": for "--password=abc", dashes is 2 and eq is 8, so
          // the value starts at 11.
          at = {i, dashes + eq + 1};
        } else {
          if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
          // The next argument is taken whatever it looks like, a leading dash included, and the
          // loop then steps over it.
          v = args[++i];
          at = {i, 0};
        }
        if (d->kind == Kind::Integer) {
          int n = 0;
          // The whole text must be consumed: "12x" stops at the x and is refused, as is a number
          // too large for int.
          const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", v, name));
          r.options.buffers = n;
        } else {
          *textField(r.options, name) = v;
          if (name == "password") r.secrets.push_back(at);
        }
        break;
      }
    }
    // Reached only once the value was accepted; "-insecure=false" counts as given too, which tells
    // it from the default.
    r.options.given.insert(std::string(name));
  }
  return r;
}

std::string UsageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& d : kOptions) {
    out += fmt::format("  -{} {}\n    \t{}", d.name, kindWord(d.kind), d.help);
    const std::string def = defaultOf(d);
    if (!def.empty())
      out += d.kind == Kind::Text ? fmt::format(" (default \"{}\")", def) : fmt::format(" (default {})", def);
    out += "\n";
  }
  return out;
}

}  // namespace tolvan
