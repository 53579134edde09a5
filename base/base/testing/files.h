#pragma once
// Whole-file reads and writes for the tests of every library (golden files,
// a program's captured output, the files a test hands a program).

#include <fstream>
#include <sstream>
#include <string>

namespace basetest {

// The file's bytes; empty if it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents with text.
inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace basetest
