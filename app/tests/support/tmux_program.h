#pragma once
// The built program in a private tmux server, as a user runs it in a
// terminal: started with its arguments, read back through capture-pane, fed
// keys with send-keys, its exit status and standard error kept in files.
// The test defines TOLVAN_PATH, the program to run. The tmux server itself is
// the one the toolkit's tests drive too (base/testing/tmuxtest.h).

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "base/testing/proc.h"
#include "base/testing/tmuxtest.h"

#ifndef TOLVAN_PATH
#error "TOLVAN_PATH must name the program"
#endif

namespace tolvantest {

// One word for sh, in apostrophes.
inline std::string ShellWord(const std::string& s) { return tmuxtest::Quote(s); }

inline std::string Slurp(const std::string& path) { return basetest::ReadAll(path); }

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// How often what occurs in s (overlapping occurrences included).
inline int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// One program in its own tmux server (tmuxtest::Session); the server is
// killed at the end.
class Tmux {
 public:
  // dir keeps the status and standard error files; the pane is width x height.
  explicit Tmux(const std::string& dir, int width = 100, int height = 30)
      : dir_(dir), width_(width), height_(height) {}

  // Starts the program with args; its status and standard error go to files,
  // and the pane stays (a shell waits) so the restored terminal can be seen.
  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // Appended piece by piece: g++ 12 sees a false overlap in " " + word.
    std::string cmd = "env TERM=screen";
    auto word = [&cmd](const std::string& w) { cmd.append(" ").append(w); };
    // The headless audio rig and the test CA of this process.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "ALSOFT_CONF", "ALSOFT_LOGLEVEL", "SSL_CERT_FILE"})
      word(std::string(v).append("=").append(ShellWord(Env(v))));
    // A chat log of this run's own, so that no run shows another's history
    // (env may name a shared one).
    word(std::string("XDG_DATA_HOME=").append(ShellWord(dir_ + "/" + tmux_.Name() + ".data")));
    for (const auto& [k, v] : env) word(std::string(k).append("=").append(ShellWord(v)));
    word(ShellWord(TOLVAN_PATH));
    for (const auto& a : args) word(ShellWord(a));
    cmd.append(" 2>").append(ShellWord(ErrPath())).append("; echo $? >").append(ShellWord(StatusPath()));
    cmd.append("; exec sleep 120");
    return tmux_.Start("sh -c " + ShellWord(cmd), width_, height_);
  }
  int run(const std::string& args, std::string* out = nullptr) const { return tmux_.Run(args, out); }
  std::string Screen() const { return tmux_.Screen(); }
  // The pane's rows with the escape sequences of their colours and
  // attributes, as tmux would draw them.
  std::string ScreenWithAttributes() const {
    std::string s;
    run("capture-pane -p -e -t t", &s);
    return s;
  }
  std::vector<std::string> Rows() const { return tmux_.Rows(); }
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return tmux_.WaitFor(pred, limit);
  }
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return tmux_.WaitForText(text, limit);
  }
  // Keys as send-keys takes them ("F10", "Enter", "-l text").
  bool Keys(const std::string& keys) const { return tmux_.Keys(keys); }
  // The program's exit status once it has ended.
  std::optional<int> WaitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string s = Slurp(StatusPath());
      if (!s.empty() && s.back() == '\n') return std::stoi(s);
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string Errors() const { return Slurp(ErrPath()); }
  std::string Display(const std::string& format) const { return tmux_.Display(format); }
  // The program's process: the child of the pane's shell.
  pid_t ProgramPid() const { return basetest::ChildOf(Display("#{pane_pid}")); }

 private:
  std::string ErrPath() const { return dir_ + "/" + tmux_.Name() + ".stderr"; }
  std::string StatusPath() const { return dir_ + "/" + tmux_.Name() + ".status"; }
  std::string dir_;
  int width_;
  int height_;
  tmuxtest::Session tmux_{"tolvan-test"};
};

}  // namespace tolvantest
