// The notification command's scanner and filling: hostile values in every
// place a placeholder can stand, run through the real /bin/sh, which must
// hand the command exactly the value; and the texts refused at start-up.

#include "config/notify_template.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/testing/test_util.h"

namespace config {
namespace {

using config::testing::ScratchDir;

// Runs "/bin/sh -c line" (popen's way) and splits what it printed at NULs.
std::vector<std::string> runShell(const std::string& line) {
  // Only the shell's standard output comes back through the pipe, so a complaint from the shell
  // itself does not show up among the words.
  FILE* f = ::popen(line.c_str(), "r");
  if (f == nullptr) return {"popen failed"};
  std::string out;
  char buf[4096];
  // The length goes with each append, so the NULs that separate the words survive until the split
  // below.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  std::vector<std::string> words;
  size_t at = 0;
  // An empty argument still yields a word: output "a", NUL, NUL gives {"a", ""}. A value that
  // vanished from the command line therefore differs from one passed as an empty string.
  for (size_t nul; (nul = out.find('\0', at)) != std::string::npos; at = nul + 1)
    words.push_back(out.substr(at, nul - at));
  // Text after the last NUL is kept under a mark, so cut-off output shows up in the failure
  // instead of being dropped.
  if (at != out.size()) words.push_back("(unterminated) " + out.substr(at));
  return words;
}

// Every value is filled into every place and run. Two things are checked: the words the command
// received, and, at the end, that no value managed to create the file "pwned".
TEST(NotifyTemplate, HostileValuesReachTheCommandAsTheyAreInEveryPlace) {
  ScratchDir dir;
  const std::string pwned = dir / "pwned";
  // The shell started by popen inherits this, so $TOLVAN_T written in a template expands to /t/v,
  // while the same text inside a value must arrive unexpanded.
  ASSERT_EQ(::setenv("TOLVAN_T", "/t/v", 1), 0);
  // The value "%what %who" also shows that filling is a single pass: placeholder text brought in
  // by a value must not be filled again.
  const std::vector<std::string> values = {
      "",
      "plain",
      "it's",
      "a b",
      "  lead and trail  ",
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "\"; touch " + pwned + "; \"",
      "'; touch " + pwned + "; '",
      "'\"'\"'",
      "\\",
      "\\\"",
      "\\$(touch " + pwned + ")",
      "a\nb",
      "\n\ntouch " + pwned + "\n",
      "\\\n",
      "$TOLVAN_T ${TOLVAN_T} $1 $$",
      "* ? [a-z] {a,b}",
      "~",
      "~root",
      "-n",
      "%what %who",
      "x=y",
      "PATH=/nonexistent",
      "if",
      "!",
      "}",
      "EOF",
      "\x01\x1b[2J\x7f",
      "J\xc3\xbcrgen \xff\xfe",
      std::string("nul\0inside", 10),
  };
  struct Place {
    const char* name;
    std::string command;  // prints its arguments, each ended by NUL
    // What the command receives for value v.
    std::function<std::vector<std::string>(const std::string&)> want;
  };
  // The shell's printf repeats its format for each argument, so a value split into two words would
  // come back as two entries. The %s in it is no placeholder and must pass through the filling
  // unchanged.
  const std::string p = "printf '%s\\0' ";
  const std::vector<Place> places = {
      {"unquoted", p + "%what", [](const std::string& v) { return std::vector<std::string>{v}; }},
      {"unquoted, joined to text", p + "a%what-b",
       [](const std::string& v) { return std::vector<std::string>{"a" + v + "-b"}; }},
      {"inside apostrophes", p + "'<%what>'",
       [](const std::string& v) { return std::vector<std::string>{"<" + v + ">"}; }},
      {"inside double quotes", p + "\"<%what> $TOLVAN_T\"",
       [](const std::string& v) { return std::vector<std::string>{"<" + v + "> /t/v"}; }},
      {"after a backslash", p + "x\\%what",
       [](const std::string& v) { return std::vector<std::string>{"x" + v}; }},
      {"after a backslash in double quotes", p + "\"x\\%what\"",
       [](const std::string& v) { return std::vector<std::string>{"x" + v}; }},
      {"after a parameter name", p + "$TOLVAN_T%what",
       [](const std::string& v) { return std::vector<std::string>{"/t/v" + v}; }},
      {"after a parameter name in double quotes", p + "\"$TOLVAN_T%what\"",
       [](const std::string& v) { return std::vector<std::string>{"/t/v" + v}; }},
      {"in a tilde prefix", p + "~%what",
       [](const std::string& v) { return std::vector<std::string>{"~" + v}; }},
      {"an assignment's value", "V=%what; " + p + "\"$V\"",
       [](const std::string& v) { return std::vector<std::string>{v}; }},
      {"each place at once", p + "%event \"%who\" '%what' %who\\%event",
       [](const std::string& v) {
         // The last word is %who\%event, two placeholders joined by a backslash: the backslash
         // goes and the two values form one word, "a b" giving "a bev".
         return std::vector<std::string>{"ev", v, v, v + "ev"};
       }},
      {"a comment", p + "a # %what", [](const std::string&) { return std::vector<std::string>{"a"}; }},
  };
  for (const auto& place : places) {
    // One scan serves all the values of a place; filling must leave the template fit for the next
    // call.
    auto t = NotifyTemplate::Scan(place.command);
    ASSERT_TRUE(t.has_value()) << place.name << ": " << t.error();
    for (const auto& raw : values) {
      std::string v = raw;
      // A command line handed over as a C string cannot carry a NUL, so Fill drops them: the ten
      // bytes of "nul\0inside" arrive as the nine of "nulinside". Fill itself still gets the raw
      // value.
      std::erase(v, '\0');
      const std::string line = t->Fill("ev", raw, raw);
      EXPECT_EQ(runShell(line), place.want(v)) << place.name << "\nline: " << line;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(pwned)) << "a value ran a command";
  ::unsetenv("TOLVAN_T");
}

// Each place's own form of a value, and the unquoted values that would not
// stay plain words. (What the program's runner fills, the common cases, is in
// its notify_test.)
TEST(NotifyTemplate, EachPlaceHasItsOwnFormOfAValue) {
  struct Case {
    std::string command, event, who, what, want;
  };
  // Inside apostrophes, it's closes the quote, adds an escaped apostrophe and reopens it. A value
  // that is only a NUL becomes '' so that the argument is not lost. x=y and done are quoted
  // because the shell could read them bare as an assignment or a reserved word.
  const std::vector<Case> cases = {
      {"n '%who' \"%what\"", "", "it's", "a\"b", "n 'it'\\''s' \"a\\\"b\""},
      {"n %who %what", "msg", std::string("a\0b", 3), std::string("\0", 1), "n ab ''"},
      {"n %who", "", "x=y", "", "n 'x=y'"},
      {"n %who", "", "done", "", "n 'done'"},
      {"", "a", "b", "c", ""},
  };
  for (const auto& c : cases) {
    auto t = NotifyTemplate::Scan(c.command);
    ASSERT_TRUE(t.has_value()) << c.command << ": " << t.error();
    EXPECT_EQ(t->Fill(c.event, c.who, c.what), c.want) << c.command;
  }
  EXPECT_TRUE(NotifyTemplate::Scan("")->Empty());
  // Empty means no text at all; a single space already counts as a command.
  EXPECT_FALSE(NotifyTemplate::Scan(" ")->Empty());
}

TEST(NotifyTemplate, TextsItCannotFollowAreRefused) {
  struct Case {
    std::string command, want;
  };
  // An apostrophe within double quotes is ordinary text, and an escaped double quote closes
  // nothing, so both cases report the double quote. A placeholder is also refused after a
  // substitution that has already ended, as in "echo $(date) %who"; with the placeholder first,
  // the same construct is accepted below.
  const std::vector<Case> cases = {
      {"notify-send 'tolvan %what", "an apostrophe is not closed"},
      {"notify-send \"tolvan %what", "a double quote is not closed"},
      {"notify-send \"it's %what", "a double quote is not closed"},
      {"echo \"a\\\"", "a double quote is not closed"},
      {"notify-send \"$(date) %what\"",
       "%what stands inside $(...), where its value cannot be quoted safely"},
      {"echo $(date) %who", "%who stands inside $(...), where its value cannot be quoted safely"},
      {"echo `date` %event", "%event stands inside `...`, where its value cannot be quoted safely"},
      {"echo ${X:-%what}", "%what stands inside ${...}, where its value cannot be quoted safely"},
      {"echo $'%what'", "%what stands inside $'...', where its value cannot be quoted safely"},
      {"cat <<E\n%what\nE", "%what stands inside a here-document, where its value cannot be quoted safely"},
      {"echo $%what", "%what stands right after a $, where its value cannot be quoted safely"},
      {"echo \"$%what\"", "%what stands right after a $, where its value cannot be quoted safely"},
  };
  for (const auto& c : cases) {
    auto t = NotifyTemplate::Scan(c.command);
    ASSERT_FALSE(t.has_value()) << c.command;
    EXPECT_EQ(t.error(), c.want) << c.command;
  }
  // What the scanner leaves alone where no placeholder follows, or where
  // the construct is quoted, is fine.
  for (const std::string ok :
       {"notify-send \"tolvan %what\"", "echo %what $(date)", "echo '$(' %what", "echo \"\\$(\" %what",
        "echo '$%what'", "echo \\$%what", "echo $$%what", "echo \"`\" 2>/dev/null", "echo a#b %what"}) {
    // In $$%what the second $ completes the parameter $$, so the placeholder does not follow a
    // bare $. In a#b the # stands inside a word and starts no comment.
    auto t = NotifyTemplate::Scan(ok);
    EXPECT_TRUE(t.has_value()) << ok << ": " << t.error();
  }
}

}  // namespace
}  // namespace config
