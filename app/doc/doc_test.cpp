// The example configuration is valid, and the manual page's OPTIONS section
// says what `tolvan -help` says: the same options, kinds and help texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "base/testing/files.h"
#include "config/user_config.h"

namespace {

// What a user reads about one option: its kind ("" for a switch) and help.
struct OptionText {
  std::string kind;
  std::string help;
  bool operator==(const OptionText&) const = default;
};
using OptionTable = std::map<std::string, OptionText>;

std::ostream& operator<<(std::ostream& os, const OptionTable& t) {
  for (const auto& [name, o] : t) os << "\n  -" << name << " [" << o.kind << "] " << o.help;
  return os;
}

// Option entries: a line that matches head names an option (and its kind);
// the lines after it that start with indent add to its help. With
// otherLinesEnd, any other line ends the entry.
OptionTable ParseEntries(const std::string& text, const std::regex& head, const std::string& indent,
                         bool otherLinesEnd) {
  OptionTable t;
  std::istringstream in(text);
  std::string line, current;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, head)) {
      current = m[1];
      t[current].kind = m[2];
    } else if (!current.empty() && line.starts_with(indent)) {
      auto& help = t[current].help;
      if (!help.empty()) help += ' ';
      help += line.substr(indent.size());
    } else if (otherLinesEnd) {
      current.clear();
    }
  }
  return t;
}

// The usage text: "  -name kind" lines, each followed by its help on a line
// of its own that starts with four spaces and a tab.
OptionTable ParseUsage(const std::string& text) {
  return ParseEntries(text, std::regex(R"(^  -(\S+)(?: (\S+))?$)"), "    \t", false);
}

// The page's OPTIONS section: "*-name* _kind_" lines, each followed by tab-
// indented help lines. "-h, -help" is the page's own entry for the usage.
OptionTable ParseManOptions(const std::string& scd) {
  const auto start = scd.find("\n# OPTIONS\n");
  const auto end = scd.find("\n# ", start + 1);
  return ParseEntries(scd.substr(start, end - start), std::regex(R"(^\*-([a-z_]+)\*(?: _(\S+)_)?$)"), "\t",
                      true);
}

TEST(Documentation, ExampleConfigurationIsValid) {
  const std::string text = basetest::ReadAll(TOLVAN_EXAMPLE_CONFIG);
  ASSERT_FALSE(text.empty());
  auto c = config::DecodeConfig(text);
  ASSERT_TRUE(c) << c.error().Message();
  // Its server list is what the program keeps: one server, one user, whose
  // volume the comments explain.
  ASSERT_EQ(c->Servers->size(), 1u);
  EXPECT_EQ((*c->Servers)[0].Host, "voice.example.org");
  ASSERT_EQ((*c->Servers)[0].Users.size(), 1u);
  EXPECT_FLOAT_EQ((*c->Servers)[0].Users[0].Volume, 0.8f);
  EXPECT_EQ(*c->Username, "alice");
}

TEST(Documentation, ManualPageOptionsMatchTheUsageText) {
  FILE* p = popen(TOLVAN_BINARY " -help 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string usage;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) usage.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(usage.rfind("Usage of tolvan:\n", 0), 0u) << usage;

  const OptionTable fromUsage = ParseUsage(usage);
  OptionTable fromPage = ParseManOptions(basetest::ReadAll(TOLVAN_MAN_SOURCE));
  ASSERT_EQ(fromUsage.size(), 11u) << fromUsage;
  EXPECT_EQ(fromPage, fromUsage);
}

}  // namespace
