// The option parser and the usage text.
#include "tolvan/cli.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvan {
namespace {

using Args = std::vector<std::string>;

// Each row goes through ParseCommandLine by itself: check looks at the resulting values, and given
// lists the options that the arguments named. Parsing ends without an error at the first word that
// is neither an option nor an option's value, at a lone dash or after a double dash, so an option
// placed later keeps its default and stays out of given.
TEST(CommandLine, FormsOfOptionsAndWhereParsingStops) {
  struct Case {
    std::string what;
    Args args;
    std::function<void(const Options&)> check;
    std::set<std::string> given;
  } cases[] = {
      {"nothing",
       {},
       [](const Options& o) {
         // With no arguments these are the defaults, and given stays empty.
         EXPECT_EQ(o.server, "localhost:64738");
         EXPECT_EQ(o.username, "");
         EXPECT_EQ(o.config, "~/.tolvan.yaml");
         EXPECT_EQ(o.buffers, 16);
         EXPECT_FALSE(o.insecure || o.list_devices || o.profile || o.force_tunnel);
       },
       {}},
      {"one dash, next argument",
       {"-server", "example:1234"},
       [](const Options& o) { EXPECT_EQ(o.server, "example:1234"); },
       {"server"}},
      {"two dashes, next argument",
       {"--server", "example"},
       [](const Options& o) { EXPECT_EQ(o.server, "example"); },
       {"server"}},
      {"one dash, equals", {"-server=a:1"}, [](const Options& o) { EXPECT_EQ(o.server, "a:1"); }, {"server"}},
      {"two dashes, equals",
       {"--server=a=b"},
       [](const Options& o) { EXPECT_EQ(o.server, "a=b"); },
       {"server"}},
      {"empty value given explicitly",
       {"-username="},
       [](const Options& o) { EXPECT_EQ(o.username, ""); },
       {"username"}},
      {"a value that looks like an option",
       {"-username", "-insecure"},
       [](const Options& o) {
         // A text option takes the next argument as it stands, leading dash included, so
         // "-insecure" is consumed here as the name and never switches anything on.
         EXPECT_EQ(o.username, "-insecure");
         EXPECT_FALSE(o.insecure);
       },
       {"username"}},
      {"switch alone",
       {"-insecure", "--profile", "-force_tunnel"},
       [](const Options& o) { EXPECT_TRUE(o.insecure && o.profile && o.force_tunnel); },
       {"insecure", "profile", "force_tunnel"}},
      {"switch =true and =false",
       {"-list_devices=true", "--insecure=false"},
       [](const Options& o) {
         // A switch set to false still counts as given, though its value equals the default.
         EXPECT_TRUE(o.list_devices);
         EXPECT_FALSE(o.insecure);
       },
       {"list_devices", "insecure"}},
      {"a switch takes no next argument",
       {"-insecure", "false", "-profile"},
       [](const Options& o) {
         // A switch gets a value only through an equals sign. The word "false" is therefore a
         // non-option that ends parsing: insecure stays on and -profile is never reached.
         EXPECT_TRUE(o.insecure);
         EXPECT_FALSE(o.profile);
       },
       {"insecure"}},
      {"integer", {"-buffers", "4"}, [](const Options& o) { EXPECT_EQ(o.buffers, 4); }, {"buffers"}},
      {"integer after equals",
       {"--buffers=32"},
       [](const Options& o) { EXPECT_EQ(o.buffers, 32); },
       {"buffers"}},
      {"stops at a non-option",
       {"-fifo", "/p", "word", "-insecure"},
       [](const Options& o) {
         EXPECT_EQ(o.fifo, "/p");
         EXPECT_FALSE(o.insecure);
       },
       {"fifo"}},
      {"stops after --", {"--", "-insecure"}, [](const Options& o) { EXPECT_FALSE(o.insecure); }, {}},
      {"a lone dash is a non-option",
       {"-", "-insecure"},
       [](const Options& o) { EXPECT_FALSE(o.insecure); },
       {}},
      {"the last of a repeated option wins",
       {"-server=a", "-server", "b"},
       [](const Options& o) { EXPECT_EQ(o.server, "b"); },
       {"server"}},
      {"every text option",
       {"-password", "pw", "-certificate", "c.pem", "-config", "/c.yaml", "-fifo", "f"},
       [](const Options& o) {
         EXPECT_EQ(o.password, "pw");
         EXPECT_EQ(o.certificate, "c.pem");
         EXPECT_EQ(o.config, "/c.yaml");
         EXPECT_EQ(o.fifo, "f");
       },
       {"password", "certificate", "config", "fifo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ParseCommandLine(c.args);
    // A row that does not parse ends the whole test here, with the parser's problem text, before
    // its options are looked at.
    ASSERT_EQ(r.kind, ParseResult::Ok) << r.problem;
    c.check(r.options);
    // The set tells an option given explicitly from one left out when the values agree:
    // "-username=" and no arguments both leave username empty, but only the first puts it in
    // given. A repeated option appears once.
    EXPECT_EQ(r.options.given, c.given);
  }
}

// Messages about a known or unknown option name it with one dash and without its value, however it
// was typed: "--nosuch=1" is reported as -nosuch. Bad syntax quotes the whole argument instead. An
// integer must be used up entirely and fit, so an empty value, "4x" and 99999999999 all give the
// same parse error.
TEST(CommandLine, HelpAndErrors) {
  struct Case {
    Args args;
    ParseResult::Kind kind;
    std::string problem;
  } cases[] = {
      {{"-h"}, ParseResult::Help, ""},
      {{"--help"}, ParseResult::Help, ""},
      {{"-help=true"}, ParseResult::Help, ""},
      {{"-server", "x", "-h"}, ParseResult::Help, ""},
      {{"-nosuch"}, ParseResult::Error, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, ParseResult::Error, "flag provided but not defined: -nosuch"},
      {{"-server"}, ParseResult::Error, "flag needs an argument: -server"},
      {{"-buffers"}, ParseResult::Error, "flag needs an argument: -buffers"},
      {{"-buffers", "many"}, ParseResult::Error, "invalid value \"many\" for flag -buffers: parse error"},
      {{"-buffers="}, ParseResult::Error, "invalid value \"\" for flag -buffers: parse error"},
      {{"-buffers=4x"}, ParseResult::Error, "invalid value \"4x\" for flag -buffers: parse error"},
      {{"-buffers=99999999999"},
       ParseResult::Error,
       "invalid value \"99999999999\" for flag -buffers: parse error"},
      {{"-insecure=yes"}, ParseResult::Error, "invalid boolean value \"yes\" for -insecure"},
      {{"---server=x"}, ParseResult::Error, "bad flag syntax: ---server=x"},
      {{"-=x"}, ParseResult::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = ParseCommandLine(c.args);
    EXPECT_EQ(r.kind, c.kind);
    // For help the problem is empty, so a caller has to go by kind and not by the text.
    EXPECT_EQ(r.problem, c.problem);
  }
}

// A secret is reported as the index of its argument and the offset at which the value starts, and
// it runs to the end of that argument. Each occurrence is reported, including one that a later
// option overrides, since both texts stand on the command line.
TEST(CommandLine, PasswordPlacesAreReportedForWiping) {
  const Args args = {"-server", "s", "-password", "one", "--password=two", "-username", "u"};
  const auto r = ParseCommandLine(args);
  ASSERT_EQ(r.kind, ParseResult::Ok);
  EXPECT_EQ(r.options.password, "two");
  ASSERT_EQ(r.secrets.size(), 2u);
  // The value is an argument of its own, args[3], so it starts at offset 0.
  EXPECT_EQ(r.secrets[0], (SecretSpan{3, 0}));
  // In args[4] the value follows "--password=", which is 11 characters long.
  EXPECT_EQ(r.secrets[1], (SecretSpan{4, 11}));
  EXPECT_EQ(args[4].substr(r.secrets[1].offset), "two");
}

TEST(CommandLine, UsageTextListsEveryOptionInNameOrder) {
  const std::string u = UsageText("tolvan");
  ASSERT_TRUE(u.starts_with("Usage of tolvan:\n")) << u;
  // A help text that ends in a newline must end its line there, so a default printed after it
  // would fail the row. The password's row leaves the end open.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"-buffers integer", "number of audio buffers to use (default 16)"},
      {"-certificate text", "PEM encoded certificate and private key\n"},
      {"-config text", "Path to YAML formatted configuration file (default \"~/.tolvan.yaml\")"},
      {"-fifo text", "path of a FIFO from which to read commands\n"},
      {"-insecure switch", "skip server certificate verification\n"},
      {"-list_devices switch", "do not connect; instead, list available audio devices and exit\n"},
      {"-password text", "the password of the server"},
      {"-profile switch", "add http server to serve profiles\n"},
      {"-server text", "the server to connect to (default \"localhost:64738\")"},
      {"-username text", "the username of the client\n"},
  };
  // The search position only moves forward, which is what checks the order: a heading printed
  // before the previous row's help is not found.
  size_t at = 0;
  for (const auto& [head, help] : rows) {
    SCOPED_TRACE(head);
    // The newline makes the heading match to its end, kind included.
    const size_t h = u.find("  " + head + "\n", at);
    ASSERT_NE(h, std::string::npos) << u;
    const size_t t = u.find(help, h);
    ASSERT_NE(t, std::string::npos) << u;
    // The help belongs to this option: no other option starts in between.
    const size_t next = u.find("\n  -", h + 1);
    // The help is searched for through the rest of the text, so it could be found under a later
    // option. It must come before the next heading; after the last option there is none, and npos
    // passes.
    EXPECT_TRUE(next == std::string::npos || next > t) << u;
    at = t;
  }
  // The password's help says how to keep it off the command line.
  EXPECT_NE(u.find("TOLVAN_PASSWORD"), std::string::npos);
  // Switches are off by default: no default shown for them.
  EXPECT_EQ(u.find("(default false)"), std::string::npos);
}

}  // namespace
}  // namespace tolvan
