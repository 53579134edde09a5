#include "tolvan/io/fifo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/stop_wake.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace tolvan {

namespace {

// The system's reason as the other error texts read: "file exists".
std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

class FifoReader {
 public:
  FifoReader(base::UniqueFd pipe, base::StopWake wake, uiterm::CommandQueue& queue)
      : pipe_(std::move(pipe)), wake_(std::move(wake)), queue_(queue) {
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~FifoReader() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

 private:
  void run(std::stop_token stop) {
    const auto onStop = wake_.OnStop(stop);
    char buf[4096];
    std::string line;      // the line so far, without its line feed
    bool tooLong = false;  // dropping the rest of an overlong line
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        pause(stop);
        continue;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      const ssize_t n = ::read(pipe_.get(), buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A failed read loses the line it was in the middle of.
        line.clear();
        tooLong = false;
        pause(stop);
        continue;
      }
      for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
        const size_t lf = rest.find('\n');
        const std::string_view part = rest.substr(0, lf);
        if (!tooLong) {
          if (line.size() + part.size() > kFifoMaxLine) {
            tooLong = true;
            line.clear();
          } else {
            line.append(part);
          }
        }
        if (lf == std::string_view::npos) break;  // the rest waits for its line feed
        rest.remove_prefix(lf + 1);
        if (!tooLong) {
          const std::string_view cmd = base::utf8::TrimSpace(line);
          if (!cmd.empty() && !queue_.Send(std::string(cmd), stop) && stop.stop_requested()) return;
        }
        line.clear();
        tooLong = false;
      }
    }
  }

  // After an error, wait a little before the next read so that a pipe that
  // keeps failing does not keep a core busy; a stop ends the wait.
  void pause(const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    pollfd fd{wake_.fd(), POLLIN, 0};
    ::poll(&fd, 1, 100);
  }

  base::UniqueFd pipe_;
  base::StopWake wake_;
  uiterm::CommandQueue& queue_;
  std::jthread task_;  // last: started once the rest is in place
};

Fifo::Fifo() = default;
Fifo::Fifo(Fifo&&) noexcept = default;
// The old reader goes before the queue it sends into.
Fifo& Fifo::operator=(Fifo&& o) noexcept {
  Reader = std::move(o.Reader);
  Commands = std::move(o.Commands);
  return *this;
}
Fifo::~Fifo() = default;
void Fifo::Stop() { Reader.reset(); }

quorle::Result<Fifo> setup_fifo(const std::string& path) {
  Fifo f;
  f.Commands = std::make_unique<uiterm::CommandQueue>();
  if (path.empty()) return f;

  // lstat: a symbolic link is looked at, never followed, so a link to a
  // named pipe is not a named pipe here and stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // The pipe of a running instance is its own: it holds a lock on it
    // (released by the system however that process ends).
    base::UniqueFd old(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (old && ::flock(old.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return quorle::Fail(fmt::format("{}: {}", path, kFifoInUse));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return quorle::Fail(fmt::format("{}: {}", path, reason(errno)));
  }
  if (::mkfifo(path.c_str(), 0600) != 0) return quorle::Fail(fmt::format("{}: {}", path, reason(errno)));
  // O_NOFOLLOW: should a link replace the new pipe before this open, the
  // open fails rather than reading whatever the link names.
  base::UniqueFd pipe(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!pipe) return quorle::Fail(fmt::format("open {}: {}", path, reason(errno)));
  if (::fstat(pipe.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return quorle::Fail(fmt::format("open {}: {}", path, "not a named pipe"));
  // Another instance that made its pipe at the same moment holds it.
  if (::flock(pipe.get(), LOCK_EX | LOCK_NB) != 0)
    return quorle::Fail(fmt::format("{}: {}", path, kFifoInUse));
  base::StopWake wake;
  if (!wake.valid()) return quorle::Fail(fmt::format("eventfd: {}", reason(wake.error())));
  f.Reader = std::make_unique<FifoReader>(std::move(pipe), std::move(wake), *f.Commands);
  return f;
}

}  // namespace tolvan
