#pragma once
// The command line: eleven options, one or two dashes, values after "=" or as
// the next argument, switches alone or "=true"/"=false"; parsing stops at
// the first non-option or after "--".

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan {

struct Options {
  std::string server = "localhost:64738";
  std::string username;
  std::string password;
  bool insecure = false;
  std::string certificate;
  std::string config = "~/.tolvan.yaml";
  bool list_devices = false;
  std::string fifo;
  int buffers = 16;
  bool profile = false;
  bool force_tunnel = false;
  // The names of the options given on the command line.
  std::set<std::string> given;
};

// Where a password value sits in the argument list: argument index (into
// the list given to ParseCommandLine) and the offset of the value in it.
struct SecretSpan {
  size_t arg = 0;
  size_t offset = 0;
  bool operator==(const SecretSpan&) const = default;
};

struct ParseResult {
  enum Kind { Ok, Help, Error } kind = Ok;
  Options options;
  // For Error: the problem (one line); the caller adds the usage text.
  std::string problem;
  // Every place a password was given, so it can be wiped from the process's
  // argument list.
  std::vector<SecretSpan> secrets;
};

// args: the arguments after the program's name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);
// "Usage of <program>:" and every option in name order.
std::string UsageText(const std::string& program);

}  // namespace tolvan
