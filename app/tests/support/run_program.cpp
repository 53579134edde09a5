/*
 * Forks a child whose output goes to two files in a temporary directory, polls for its end, and
 * reads the files back before the directory goes. Arguments and environment are laid out before
 * the fork, leaving the child only system calls to make. A setup or fork failure returns the
 * default result with status -1.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/files.h"
#include "testing/testca.h"

namespace tolvantest {

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  ProgramRun r;
  auto dir = quorletest::TempDir::Make("tolvan-run");
  if (!dir) return r;
  const std::string outPath = dir->Path() + "/out", errPath = dir->Path() + "/err";
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  if (!env.contains("PATH")) envStore.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // The pointers are taken only once both stores are full, since a growing vector could move its
  // strings.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(path.c_str(), argv.data(), envp.data());
    // A failed execve therefore shows up as status 127, not -1.
    _exit(127);
  }
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &ws, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      // Marks the kill, so the status stays -1; a child ended by another signal fails WIFEXITED
      // and keeps -1 as well.
      ws = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ws != -1 && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = basetest::ReadAll(outPath);
  r.err = basetest::ReadAll(errPath);
  return r;
}

}  // namespace tolvantest
