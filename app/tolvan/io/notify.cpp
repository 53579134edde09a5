#include "tolvan/io/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_wake.h"
#include "base/unique_fd.h"
#include "config/notify_template.h"

extern char** environ;

namespace tolvan {

namespace {

// One running "/bin/sh -c line": its own process group, standard streams on
// the null device. The destructor ends a command still running (its whole
// group) and reaps it, so no child outlives its owner unwaited.
class ShellCommand {
 public:
  static std::optional<ShellCommand> Start(const std::string& line) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return std::nullopt;
    }
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    // Whatever this process inherited or a library opened without
    // close-on-exec stays here, not in a command from the configuration.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The command gets the signal state a fresh shell expects, whatever this
    // process blocks or ignores.
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
      sigaddset(&dflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string sh = "/bin/sh", dashC = "-c", cmd = line;
    char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    return ShellCommand(pid);
  }

  ShellCommand(ShellCommand&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
  ShellCommand& operator=(ShellCommand&&) = delete;
  ShellCommand(const ShellCommand&) = delete;
  ~ShellCommand() {
    if (pid_ > 0) Kill();
  }

  // Waits until the command ends, the time runs out or wake becomes
  // readable. True when it ended (and is reaped).
  bool Wait(std::chrono::steady_clock::time_point deadline, int wake) {
    for (;;) {
      if (reap(false)) return true;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      // Without a pidfd (an old kernel) look again every 20 ms.
      const int timeout = pidfd_ ? static_cast<int>(std::min<int64_t>(left.count(), 60'000))
                                 : static_cast<int>(std::min<int64_t>(left.count(), 20));
      const int r = poll(fds, pidfd_ ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) return reap(false);
      if (r > 0 && (fds[0].revents & POLLIN)) return reap(false);
    }
  }

  // Ends the whole process group and reaps the shell.
  void Kill() {
    if (pid_ <= 0) return;
    // The shell is not reaped yet, so its process group still exists and
    // its number cannot have been given to another.
    ::kill(-pid_, SIGKILL);
    reap(true);
  }

 private:
  explicit ShellCommand(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid_ = -1;  // reaped, or not ours to wait for (ECHILD): gone either way
    return true;
  }

  pid_t pid_;
  base::UniqueFd pidfd_;
};

}  // namespace

std::string shellQuote(std::string_view value) { return config::ShellQuote(value); }

std::string notificationCommandLine(std::string_view command, const Notification& n) {
  auto t = config::NotifyTemplate::Scan(command);
  if (!t) return {};
  return t->Fill(n.Event, n.Who, n.What);
}

struct NotifyRunner::Impl {
  // Scanned once; a command it refuses runs nothing (start-up refuses such a
  // file before the runner is made).
  std::optional<config::NotifyTemplate> command;
  std::chrono::milliseconds timeLimit;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Notification> queue;  // guarded by mu
  std::atomic<uint64_t> dropped{0};
  // Readable once stop is requested. Should the eventfd be refused, a stop
  // still ends a wait for the queue at once, and a running command at its
  // time limit.
  base::StopWake wake;
  std::jthread task;  // last: started after everything it uses

  void run(std::stop_token stop) {
    const auto onStop = wake.OnStop(stop);
    for (;;) {
      Notification n;
      {
        std::unique_lock lk(mu);
        if (!cv.wait(lk, stop, [&] { return !queue.empty(); })) return;
        n = std::move(queue.front());
        queue.pop_front();
      }
      if (!command || command->Empty()) continue;
      auto cmd = ShellCommand::Start(command->Fill(n.Event, n.Who, n.What));
      if (!cmd) continue;  // failures to start are not reported
      if (!cmd->Wait(std::chrono::steady_clock::now() + timeLimit, wake.fd())) cmd->Kill();
      if (stop.stop_requested()) return;  // ~ShellCommand ended a running one
    }
  }
};

NotifyRunner::NotifyRunner(std::string_view command, std::chrono::milliseconds timeLimit)
    : impl_(std::make_unique<Impl>()) {
  if (auto t = config::NotifyTemplate::Scan(command)) impl_->command = std::move(*t);
  impl_->timeLimit = timeLimit;
  impl_->task = std::jthread([impl = impl_.get()](std::stop_token st) { impl->run(st); });
}

NotifyRunner::~NotifyRunner() {
  impl_->task.request_stop();
  if (impl_->task.joinable()) impl_->task.join();
}

void NotifyRunner::Notify(Notification n) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->queue.size() >= kQueueCapacity) {
      impl_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    impl_->queue.push_back(std::move(n));
  }
  impl_->cv.notify_one();
}

uint64_t NotifyRunner::Dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace tolvan
