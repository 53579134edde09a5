#pragma once
// The one table of commands, for the FIFO's lines and the input line's
// "/" commands alike, and its parser: text in, a command with its arguments
// or the line to show out. Pure: nothing here touches the session or the
// screen, so every line a FIFO writer can send is checked by table tests and
// the fuzzer.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvan {

enum class CommandId {
  MicUp,
  MicDown,
  Talk,
  MicVolUp,
  MicVolDown,
  Mute,
  Unmute,
  ToggleMute,
  Deafen,
  Undeafen,
  ToggleDeafen,
  Say,
  Pm,
  Join,
  Reconnect,
  Register,
  Mode,
  Help,
  Exit,
};

// What a command takes after its word.
enum class CommandArgs {
  None,      // anything after the word is ignored, as the first FIFO commands always did
  Text,      // the rest of the line, not empty
  NameText,  // a user's name (in double quotes when it has blanks), then the rest of the line
  Path,      // channel names from the root joined by "/"
  Mode,      // a transmission mode's word (ptt, vad, continuous), in text
};

struct CommandSpec {
  std::string_view name;
  CommandId id;
  CommandArgs args;
  std::string_view usage;  // the arguments as help shows them, e.g. "NAME TEXT"
  std::string_view help;
};

// Every command, in the order help lists them. Several words may name one
// command ("toggle" and "talk", "pm" and "msg").
std::span<const CommandSpec> Commands();

struct Command {
  CommandId id;
  std::string word;  // as typed
  std::string name;  // NameText: the user's name, unquoted
  std::string text;  // Text, NameText: the text to send, as typed
  // Path: the channel names from the root, unescaped; empty is the root.
  std::vector<std::string> path;
};

// A FIFO line (already trimmed) or an input line's command without its "/":
// the command, or the line to show for a word that names none or arguments
// that do not fit. Every such line starts with the word's safe form.
std::expected<Command, std::string> ParseCommand(std::string_view line);

// What the input line holds: text to send as typed (a line that does not
// start with "/", or "//" for one that does), or a command.
struct ChatLine {
  std::string text;
};
std::expected<std::variant<ChatLine, Command>, std::string> ParseInputLine(std::string_view line);

// The lines "help" shows: one per command, "/" prefixed for the input line.
std::vector<std::string> CommandHelp();

}  // namespace tolvan
