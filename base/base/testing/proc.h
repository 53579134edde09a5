#pragma once
// What /proc says about the processes a test started (a program run in a
// tmux pane is the child of the pane's shell).

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/testing/files.h"

namespace basetest {

// A child of the process parent (a pid, as text); -1 if it has none.
inline pid_t ChildOf(const std::string& parent) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string line = ReadAll(e.path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent) return std::stoi(name);
  }
  return -1;
}

}  // namespace basetest
