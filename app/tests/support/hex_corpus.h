#pragma once
// The golden corpora of the program's tests: one case a line, the input and
// the expected output as hexadecimal bytes, separated by one space (made by
// the Python scripts beside them, so that any byte can stand in a case).

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tolvantest {

struct HexCase {
  std::string input, want;
  // The line as written, to name a failing case.
  std::string line;
};

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every case of the corpus; a file that cannot be read or a line without its
// space fails the test and gives no cases.
inline std::vector<HexCase> ReadHexCorpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::vector<HexCase> out;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "a case without its space: " << line;
      return {};
    }
    out.push_back({FromHex(line.substr(0, space)), FromHex(line.substr(space + 1)), line});
  }
  return out;
}

}  // namespace tolvantest
