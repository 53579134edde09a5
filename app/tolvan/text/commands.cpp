/*
 * Turns a typed line into a chat line or a command, with one table behind the lookup, the usage in
 * error texts and the help. ParseInputLine takes the slash off and passes the rest to
 * ParseCommand, which looks the first word up and lets the row's argument kind choose how the
 * remainder is read. The steps slice views of the caller's line, and what the result keeps is
 * copied into strings. Failures come back as finished texts; nothing is carried out here.
 */
#include "tolvan/text/commands.h"

#include <algorithm>
#include <array>

#include "config/transmission_config.h"
#include "quorle/error.h"

namespace tolvan {
namespace {

// Rows that share an id are aliases, such as pm and msg. The lookup takes the first row whose name
// matches exactly, case included, and the help prints the rows in this order. A row's argument
// kind decides the parsing; its usage text is only displayed, so the two must be changed together.
constexpr std::array kTable = {
    CommandSpec{"say", CommandId::Say, CommandArgs::Text, "TEXT", "send TEXT to your channel"},
    CommandSpec{"pm", CommandId::Pm, CommandArgs::NameText, "NAME TEXT",
                "send TEXT to the user NAME (in double quotes when it has blanks)"},
    CommandSpec{"msg", CommandId::Pm, CommandArgs::NameText, "NAME TEXT", "the same as pm"},
    CommandSpec{"join", CommandId::Join, CommandArgs::Path, "PATH",
                "move to the channel PATH (names from the root joined by /)"},
    CommandSpec{"mute", CommandId::Mute, CommandArgs::None, "", "mute yourself (the microphone is off)"},
    CommandSpec{"unmute", CommandId::Unmute, CommandArgs::None, "", "unmute yourself"},
    CommandSpec{"togglemute", CommandId::ToggleMute, CommandArgs::None, "", "mute or unmute yourself"},
    CommandSpec{"deafen", CommandId::Deafen, CommandArgs::None, "", "hear nobody (and be muted)"},
    CommandSpec{"undeafen", CommandId::Undeafen, CommandArgs::None, "", "hear again (muted as before)"},
    CommandSpec{"toggledeafen", CommandId::ToggleDeafen, CommandArgs::None, "",
                "deafen or undeafen yourself"},
    CommandSpec{"micup", CommandId::MicUp, CommandArgs::None, "", "start transmitting"},
    CommandSpec{"micdown", CommandId::MicDown, CommandArgs::None, "", "stop transmitting"},
    CommandSpec{"toggle", CommandId::Talk, CommandArgs::None, "", "start or stop transmitting"},
    CommandSpec{"talk", CommandId::Talk, CommandArgs::None, "", "the same as toggle"},
    CommandSpec{"mode", CommandId::Mode, CommandArgs::Mode, "ptt|vad|continuous",
                "send by push-to-talk, by voice activation or all the time"},
    CommandSpec{"micvolup", CommandId::MicVolUp, CommandArgs::None, "", "raise the microphone level"},
    CommandSpec{"micvoldown", CommandId::MicVolDown, CommandArgs::None, "", "lower the microphone level"},
    CommandSpec{"register", CommandId::Register, CommandArgs::None, "", "register yourself on the server"},
    CommandSpec{"reconnect", CommandId::Reconnect, CommandArgs::None, "", "dial the server again now"},
    CommandSpec{"help", CommandId::Help, CommandArgs::None, "", "list the commands"},
    CommandSpec{"exit", CommandId::Exit, CommandArgs::None, "", "disconnect and quit"},
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  s = skipBlanks(s);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A word from outside, fit to be shown in a line of ours: no control
// character reaches the terminal and a long one is cut.
std::string shown(std::string_view word) {
  // Counted in bytes of the raw word, before SafeText: 40 bytes are shown whole, 41 become the
  // first 40 and "...".
  constexpr size_t kMax = 40;
  if (word.size() > kMax) return quorle::SafeText(word.substr(0, kMax)) + "...";
  return quorle::SafeText(word);
}

std::string usageOf(const CommandSpec& c) {
  std::string u(c.name);
  if (!c.usage.empty()) {
    u += ' ';
    u += c.usage;
  }
  return u;
}

// Builds "mode: want ptt, vad or continuous (mode ptt|vad|continuous)" from the row's name, the
// problem and the usage.
std::string needs(const CommandSpec& c, std::string_view what) {
  return std::string(c.name) + ": " + std::string(what) + " (" + usageOf(c) + ")";
}

// The user's name of "pm NAME TEXT": one word, or a double-quoted text in
// which \" and \\ stand for themselves; the rest of the line after it.
std::expected<std::pair<std::string, std::string_view>, std::string> nameThenRest(const CommandSpec& c,
                                                                                  std::string_view s) {
  std::string name;
  if (!s.empty() && s.front() == '"') {
    size_t i = 1;
    for (;; ++i) {
      if (i >= s.size()) return std::unexpected(needs(c, "the quoted name has no closing quote"));
      if (s[i] == '"') break;
      // Stepping over the backslash puts i on the escaped character, which is then appended
      // without being tested as the closing quote. A backslash before anything else stays in the
      // name: "a\"b" gives a"b, while "a\b" keeps its backslash.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
      name += s[i];
    }
    // i stands on the closing quote here, so one more character goes with it.
    s.remove_prefix(i + 1);
    if (!s.empty() && !blank(s.front()))
      return std::unexpected(needs(c, "a blank must follow the quoted name"));
    if (name.empty()) return std::unexpected(needs(c, "the name is empty"));
  } else {
    const size_t end = std::find_if(s.begin(), s.end(), blank) - s.begin();
    name = std::string(s.substr(0, end));
    s.remove_prefix(end);
    if (name.empty()) return std::unexpected(needs(c, "a name and a text are needed"));
  }
  // The rest is still a view into the caller's line, so it must be copied before that line goes
  // away.
  return std::pair{std::move(name), skipBlanks(s)};
}

// "a/b\/c" -> {"a", "b/c"}: "\/" and "\\" stand for themselves; a "/" at
// either end is dropped, so "/" alone is the root.
std::expected<std::vector<std::string>, std::string> pathOf(const CommandSpec& c, std::string_view s) {
  // Only the ends are trimmed; blanks inside stay, so a channel name may contain them without
  // quotes.
  s = trimBlanks(s);
  if (s.empty()) return std::unexpected(needs(c, "a channel path is needed"));
  // Starts with one empty part, so back() is valid before the first slash is seen.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/') {
      parts.emplace_back();
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '\\')) ++i;
    parts.back() += s[i];
  }
  // "/a/" splits into "", "a", "" and loses both ends. "/" splits into two empty parts: the first
  // is erased, and the size test then keeps the last one for the root check below. An empty part
  // left in the middle, as in "a//b", is an error.
  if (parts.size() > 1 && parts.front().empty()) parts.erase(parts.begin());
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() == 1 && parts.front().empty()) return std::vector<std::string>{};  // "/": the root
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); }))
    return std::unexpected(needs(c, "a channel name in the path is empty"));
  return parts;
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CommandSpec> Commands() { return kTable; }

std::expected<Command, std::string> ParseCommand(std::string_view line) {
  line = skipBlanks(line);
  const size_t end = std::find_if(line.begin(), line.end(), blank) - line.begin();
  const std::string_view word = line.substr(0, end);
  const std::string_view rest = skipBlanks(line.substr(end));
  if (word.empty()) return std::unexpected(std::string("empty command (help lists the commands)"));
  const auto it =
      std::find_if(kTable.begin(), kTable.end(), [&](const CommandSpec& c) { return c.name == word; });
  if (it == kTable.end())
    return std::unexpected("unknown command: " + shown(word) + " (help lists the commands)");
  const CommandSpec& c = *it;
  // Keeps the word as typed beside the id, so "msg" can still be told from "pm".
  Command cmd{c.id, std::string(word), {}, {}, {}};
  switch (c.args) {
    case CommandArgs::None:
      // Text after such a command is ignored: "mute now" parses as mute.
      break;
    case CommandArgs::Text:
      // Trimmed only for this test; the text sent keeps its trailing blanks.
      if (trimBlanks(rest).empty()) return std::unexpected(needs(c, "nothing to send"));
      cmd.text = std::string(rest);
      break;
    case CommandArgs::NameText: {
      auto nt = nameThenRest(c, rest);
      if (!nt) return std::unexpected(nt.error());
      if (trimBlanks(nt->second).empty()) return std::unexpected(needs(c, "nothing to send"));
      cmd.name = std::move(nt->first);
      cmd.text = std::string(nt->second);
      break;
    }
    case CommandArgs::Mode: {
      const std::string_view word = trimBlanks(rest);
      // Checked here so that a bad mode fails with the usage; the command carries the word itself,
      // not the parsed value.
      if (!config::ParseTransmitMode(word)) return std::unexpected(needs(c, "want ptt, vad or continuous"));
      cmd.text = std::string(word);
      break;
    }
    case CommandArgs::Path: {
      auto p = pathOf(c, rest);
      if (!p) return std::unexpected(p.error());
      cmd.path = std::move(*p);
      break;
    }
  }
  return cmd;
}

std::expected<std::variant<ChatLine, Command>, std::string> ParseInputLine(std::string_view line) {
  // An empty line is an empty chat line, not an error; this test also guards front(), which needs
  // a character.
  if (line.empty() || line.front() != '/') return ChatLine{std::string(line)};
  // One slash is dropped, so "//help" is sent as "/help". A lone "/" goes on to ParseCommand as an
  // empty line and gets its "empty command" error.
  if (line.size() >= 2 && line[1] == '/') return ChatLine{std::string(line.substr(1))};
  auto cmd = ParseCommand(line.substr(1));
  if (!cmd) return std::unexpected(cmd.error());
  return *std::move(cmd);
}

std::vector<std::string> CommandHelp() {
  std::vector<std::string> out;
  out.push_back("commands (in the FIFO without the /; // sends a line that starts with /):");
  for (const CommandSpec& c : kTable) out.push_back("  /" + usageOf(c) + " - " + std::string(c.help));
  return out;
}

}  // namespace tolvan
