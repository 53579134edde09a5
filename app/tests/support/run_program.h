#pragma once
// Runs the built program as a child in a session of its own (so it has no
// controlling terminal), with a given environment, and collects its status
// and output. Bounded: a child still running at the limit is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvantest {

struct ProgramRun {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

// env replaces the environment entirely (PATH is added when missing).
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tolvantest
