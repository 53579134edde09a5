// The command table's parser: every command word, the argument forms, the
// lines shown for what does not fit, and the input line's "/" and "//".

#include "tolvan/text/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvan {
namespace {

// What a parsed line should hold. Fields that a command does not use must come back empty: name
// belongs to pm, path to join, and text carries the message of say and pm or the word after mode.
struct Want {
  CommandId id;
  std::string name;
  std::string text;
  std::vector<std::string> path;
};

// Every field is compared for each line, so a stray value in an unused field fails as well. Some
// words share an id: toggle and talk both give Talk, pm and msg both give Pm.
TEST(ParseCommand, EveryFormGivesItsCommandAndArguments) {
  struct Case {
    std::string line;
    Want want;
  };
  using enum CommandId;
  const std::vector<Case> cases = {
      {"micup", {MicUp, "", "", {}}},
      // The first FIFO commands ignore what follows them, and still do.
      {"micup now please", {MicUp, "", "", {}}},
      {"micdown", {MicDown, "", "", {}}},
      {"toggle", {Talk, "", "", {}}},
      {"talk", {Talk, "", "", {}}},
      {"micvolup", {MicVolUp, "", "", {}}},
      {"micvoldown", {MicVolDown, "", "", {}}},
      {"exit", {Exit, "", "", {}}},
      {"mute", {Mute, "", "", {}}},
      {"unmute", {Unmute, "", "", {}}},
      {"togglemute", {ToggleMute, "", "", {}}},
      {"deafen", {Deafen, "", "", {}}},
      {"undeafen", {Undeafen, "", "", {}}},
      {"toggledeafen", {ToggleDeafen, "", "", {}}},
      {"reconnect", {Reconnect, "", "", {}}},
      {"register", {Register, "", "", {}}},
      {"help", {Help, "", "", {}}},
      // The text is sent as typed: inner blanks, quotes and slashes kept.
      {"say hello  there \"x\" /y", {Say, "", "hello  there \"x\" /y", {}}},
      {"say\t  tabbed", {Say, "", "tabbed", {}}},
      {"pm bob hi there", {Pm, "bob", "hi there", {}}},
      {"msg bob hi", {Pm, "bob", "hi", {}}},
      {"pm \"Jane Doe\" hello", {Pm, "Jane Doe", "hello", {}}},
      {"pm \"say \\\"hi\\\" \\\\o/\" x", {Pm, "say \"hi\" \\o/", "x", {}}},
      {"pm \"a\\b\" x", {Pm, "a\\b", "x", {}}},
      // An unquoted name runs to the first blank, quotes and all.
      {"pm o\"neil x", {Pm, "o\"neil", "x", {}}},
      {"pm J\xc3\xbcrgen gr\xc3\xbc\xc3\x9f"
       "e",
       {Pm,
        "J\xc3\xbcrgen",
        "gr\xc3\xbc\xc3\x9f"
        "e",
        {}}},
      {"join Lobby", {Join, "", "", {"Lobby"}}},
      {"join Root/Lobby/Games", {Join, "", "", {"Root", "Lobby", "Games"}}},
      {"join /Lobby/", {Join, "", "", {"Lobby"}}},
      {"join Music and Talk/A\\/B/C\\\\", {Join, "", "", {"Music and Talk", "A/B", "C\\"}}},
      {"join  Lobby  ", {Join, "", "", {"Lobby"}}},
      {"join /", {Join, "", "", {}}},
      {"mode ptt", {Mode, "", "ptt", {}}},
      {"mode vad", {Mode, "", "vad", {}}},
      {"mode  continuous \t", {Mode, "", "continuous", {}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCommand(c.line);
    // ASSERT ends the test here, because got must hold a value before it is dereferenced below.
    // The EXPECTs that follow let the remaining fields and cases still be checked.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
    EXPECT_EQ(got->id, c.want.id) << c.line;
    EXPECT_EQ(got->name, c.want.name) << c.line;
    EXPECT_EQ(got->text, c.want.text) << c.line;
    EXPECT_EQ(got->path, c.want.path) << c.line;
  }
}

// The messages are compared in full, so rewording one in the parser means changing it here. They
// repeat the word as typed: "msg bob" is answered with msg and its usage, not with pm.
TEST(ParseCommand, WhatDoesNotFitGivesItsLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Some cases sit close to lines that parse. In "Jane\" the escaped quote belongs to the name, so
  // the closing one is missing. "///" is refused for an empty name although "/" alone is accepted.
  // The escape byte is shown as the visible symbol U+241B, and a word of 100 letters is cut to 40
  // followed by three dots.
  const std::vector<Case> cases = {
      {"", "empty command (help lists the commands)"},
      {"   ", "empty command (help lists the commands)"},
      {"dance", "unknown command: dance (help lists the commands)"},
      // Words are matched exactly.
      {"MUTE", "unknown command: MUTE (help lists the commands)"},
      {"/mute", "unknown command: /mute (help lists the commands)"},
      // A hostile word reaches the output only in its safe form, cut short.
      {"\x1b[2J", "unknown command: \xe2\x90\x9b[2J (help lists the commands)"},
      {std::string(100, 'x'), "unknown command: " + std::string(40, 'x') + "... (help lists the commands)"},
      {"say", "say: nothing to send (say TEXT)"},
      {"say   \t ", "say: nothing to send (say TEXT)"},
      {"pm", "pm: a name and a text are needed (pm NAME TEXT)"},
      {"pm bob", "pm: nothing to send (pm NAME TEXT)"},
      {"pm bob   ", "pm: nothing to send (pm NAME TEXT)"},
      {"msg bob", "msg: nothing to send (msg NAME TEXT)"},
      {"pm \"Jane Doe hello", "pm: the quoted name has no closing quote (pm NAME TEXT)"},
      {"pm \"Jane\\\" hello", "pm: the quoted name has no closing quote (pm NAME TEXT)"},
      {"pm \"Jane\"Doe hello", "pm: a blank must follow the quoted name (pm NAME TEXT)"},
      {"pm \"\" hello", "pm: the name is empty (pm NAME TEXT)"},
      {"pm \"Jane Doe\"", "pm: nothing to send (pm NAME TEXT)"},
      {"join", "join: a channel path is needed (join PATH)"},
      {"join    ", "join: a channel path is needed (join PATH)"},
      {"join a//b", "join: a channel name in the path is empty (join PATH)"},
      {"join ///", "join: a channel name in the path is empty (join PATH)"},
      {"mode", "mode: want ptt, vad or continuous (mode ptt|vad|continuous)"},
      {"mode VAD", "mode: want ptt, vad or continuous (mode ptt|vad|continuous)"},
      {"mode vad now", "mode: want ptt, vad or continuous (mode ptt|vad|continuous)"},
      {"mode push-to-talk", "mode: want ptt, vad or continuous (mode ptt|vad|continuous)"},
  };
  for (const auto& c : cases) {
    auto got = ParseCommand(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error(), c.want) << c.line;
  }
}

// An input line has three outcomes: a ChatLine, a Command, or an error. Only a slash in the very
// first column counts, so " /mute" with a blank before it is chat.
TEST(ParseInputLine, SlashStartsACommandAndDoubleSlashSendsIt) {
  struct Case {
    std::string line;
    std::string chat;  // the text sent, when it is chat
    bool command;
    // Compared only when command is true; the Say in the other cases is a filler.
    CommandId id;
    // When not empty, the line must fail with this text, and the chat, command and id fields are
    // not looked at.
    std::string error;
  };
  using enum CommandId;
  // A doubled slash loses just its first one: "///x" is sent as "//x". An empty line is chat with
  // empty text, whereas "/" alone is an empty command and fails. Blanks after the slash are
  // skipped, so "/ mute" still mutes.
  const std::vector<Case> cases = {
      {"hello", "hello", false, Say, ""},
      {"", "", false, Say, ""},
      {" /mute", " /mute", false, Say, ""},
      {"a/b", "a/b", false, Say, ""},
      {"//", "/", false, Say, ""},
      {"//mute me", "/mute me", false, Say, ""},
      {"///x", "//x", false, Say, ""},
      {"/mute", "", true, Mute, ""},
      {"/msg bob hi", "", true, Pm, ""},
      {"/join Lobby", "", true, Join, ""},
      {"/register", "", true, Register, ""},
      {"/help", "", true, Help, ""},
      {"/", "", false, Say, "empty command (help lists the commands)"},
      {"/ mute", "", true, Mute, ""},
      {"/shrug", "", false, Say, "unknown command: shrug (help lists the commands)"},
      {"/msg", "", false, Say, "msg: a name and a text are needed (msg NAME TEXT)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInputLine(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error(), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
    if (c.command) {
      // The variant is checked first because std::get throws when it holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<Command>(*got)) << c.line;
      EXPECT_EQ(std::get<Command>(*got).id, c.id) << c.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<ChatLine>(*got)) << c.line;
      EXPECT_EQ(std::get<ChatLine>(*got).text, c.chat) << c.line;
    }
  }
}

// Help lists every word of the table once, and every word parses back to
// its command: a word added to the table cannot be missing from either.
TEST(CommandHelp, ListsEveryWordOnceAndEachParses) {
  const auto help = CommandHelp();
  std::set<std::string_view> words;
  for (const auto& c : Commands()) {
    // insert reports false in second when the word is already in the set.
    EXPECT_TRUE(words.insert(c.name).second) << "word twice in the table: " << c.name;
    size_t lines = 0;
    // The blank after the word keeps it from matching longer ones: without it, toggle would also
    // count the lines of togglemute and toggledeafen.
    for (const auto& l : help) lines += l.starts_with("  /" + std::string(c.name) + " ") ? 1 : 0;
    EXPECT_EQ(lines, 1u) << c.name;
    std::string line(c.name);
    // Adds the smallest arguments that the word's kind accepts, so pm becomes "pm bob x" and a
    // word without arguments stays bare. A new kind with required arguments needs its own line
    // here, or the parse below fails.
    if (c.args == CommandArgs::Text) line += " x";
    if (c.args == CommandArgs::NameText) line += " bob x";
    if (c.args == CommandArgs::Path) line += " Lobby";
    if (c.args == CommandArgs::Mode) line += " vad";
    auto got = ParseCommand(line);
    ASSERT_TRUE(got.has_value()) << line;
    // Ties the parser to the table: words that share a command must each lead to the id in their
    // own entry.
    EXPECT_EQ(got->id, c.id) << line;
  }
}

}  // namespace
}  // namespace tolvan
