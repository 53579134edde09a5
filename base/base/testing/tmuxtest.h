#pragma once
// A private tmux server for the tests that drive a full-screen program:
// start it in a pane of a given size, type with send-keys, read the screen
// back with capture-pane, wait (bounded) for what should appear. The toolkit's
// and the program's terminal tests share it; it knows nothing of either.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"

namespace tmuxtest {

// s as one word for /bin/sh.
inline std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// One tmux server of this process with one session "t"; the server is
// killed and its socket file removed when the Session goes.
class Session {
 public:
  explicit Session(const std::string& stem) {
    static std::atomic<int> n{0};
    socket_ = stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }
  ~Session() {
    if (!started_) return;
    Run("kill-server");
    const char* dir = std::getenv("TMUX_TMPDIR");
    std::error_code ignored;  // a server that never made its socket leaves nothing to remove
    std::filesystem::remove(
        std::filesystem::path(dir && *dir ? dir : "/tmp") / ("tmux-" + std::to_string(::getuid())) / socket_,
        ignored);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's name, unique in this run (for files that go with it).
  const std::string& Name() const { return socket_; }

  // Runs command (through /bin/sh) in a detached pane of cols x rows.
  bool Start(const std::string& command, int cols, int rows) {
    started_ = true;
    return Run("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " -s t " +
               Quote(command)) == 0;
  }
  // One tmux command against this server; its standard output into out.
  int Run(const std::string& args, std::string* out = nullptr) const {
    const std::string cmd = "tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::array<char, 4096> buf;
    std::string text;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) text.append(buf.data(), n);
    const int status = ::pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Keys(const std::string& keys) const { return Run("send-keys -t t " + keys) == 0; }
  // The pane as text, a line feed after each row.
  std::string Screen() const {
    std::string s;
    Run("capture-pane -p -t t", &s);
    return s;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> r;
    std::istringstream in(Screen());
    for (std::string line; std::getline(in, line);) r.push_back(line);
    return r;
  }
  // A tmux format (such as "#{pane_title}") expanded for the pane.
  std::string Display(const std::string& format) const {
    std::string s;
    Run("display-message -p -t t " + Quote(format), &s);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits until pred holds for the screen; false once limit has passed.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(Screen())) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  // Waits until the session has ended (the program and its shell exited).
  bool WaitGone(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Run("has-session -t t") != 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string socket_;
  bool started_ = false;
};

}  // namespace tmuxtest
