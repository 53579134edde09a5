#pragma once
// The built program in a private tmux server, as a user runs it in a
// terminal: started with its arguments, read back through capture-pane, fed
// keys with send-keys, its exit status and standard error kept in files.
// The test defines TOLVAN_PATH, the program to run.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TOLVAN_PATH
#error "TOLVAN_PATH must name the program"
#endif

namespace tolvantest {

// One word for sh, in apostrophes.
inline std::string ShellWord(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// One program in its own tmux server; the server is killed at the end.
class Tmux {
 public:
  // dir keeps the status and standard error files; the pane is width x height.
  explicit Tmux(const std::string& dir, int width = 100, int height = 30)
      : dir_(dir), width_(width), height_(height) {
    static std::atomic<int> n{0};
    socket_ = "tolvan-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  ~Tmux() {
    run("kill-server");
    std::filesystem::remove(std::filesystem::path(Env("TMUX_TMPDIR").empty() ? "/tmp" : Env("TMUX_TMPDIR")) /
                            ("tmux-" + std::to_string(getuid())) / socket_);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts the program with args; its status and standard error go to files,
  // and the pane stays (a shell waits) so the restored terminal can be seen.
  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // Appended piece by piece: g++ 12 sees a false overlap in " " + word.
    std::string cmd = "env TERM=screen";
    auto word = [&cmd](const std::string& w) { cmd.append(" ").append(w); };
    // The headless audio rig and the test CA of this process.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "ALSOFT_CONF", "ALSOFT_LOGLEVEL", "SSL_CERT_FILE"})
      word(std::string(v).append("=").append(ShellWord(Env(v))));
    for (const auto& [k, v] : env) word(std::string(k).append("=").append(ShellWord(v)));
    word(ShellWord(TOLVAN_PATH));
    for (const auto& a : args) word(ShellWord(a));
    cmd.append(" 2>").append(ShellWord(ErrPath())).append("; echo $? >").append(ShellWord(StatusPath()));
    cmd.append("; exec sleep 120");
    return run("new-session -d -x " + std::to_string(width_) + " -y " + std::to_string(height_) + " -s t " +
               ShellWord("sh -c " + ShellWord(cmd))) == 0;
  }
  int run(const std::string& args, std::string* out = nullptr) const {
    const std::string cmd = "tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    std::string text;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    const int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Screen() const {
    std::string s;
    run("capture-pane -p -t t", &s);
    return s;
  }
  // The pane's rows with the escape sequences of their colours and
  // attributes, as tmux would draw them.
  std::string ScreenWithAttributes() const {
    std::string s;
    run("capture-pane -p -e -t t", &s);
    return s;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> r;
    std::istringstream in(Screen());
    for (std::string line; std::getline(in, line);) r.push_back(line);
    return r;
  }
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(Screen())) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  // Keys as send-keys takes them ("F10", "Enter", "-l text").
  bool Keys(const std::string& keys) const { return run("send-keys -t t " + keys) == 0; }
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
  std::string Display(const std::string& format) const {
    std::string s;
    run("display-message -p -t t " + ShellWord(format), &s);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The program's process: the child of the pane's shell.
  pid_t ProgramPid() const {
    const std::string shell = Display("#{pane_pid}");
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream stat(Slurp(e.path() / "stat"));
      std::string line = stat.str();
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == shell) return std::stoi(name);
    }
    return -1;
  }

 private:
  std::string ErrPath() const { return dir_ + "/" + socket_ + ".stderr"; }
  std::string StatusPath() const { return dir_ + "/" + socket_ + ".status"; }
  std::string dir_;
  int width_;
  int height_;
  std::string socket_;
};

}  // namespace tolvantest
