#include "tolvan/io/fifo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "uiterm/termbox_screen.h"

namespace tolvan {

namespace {

// The system's reason as the other error texts read: "file exists".
std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The character of a well-formed UTF-8 sequence of n bytes at s, or
// nothing (a stray or invalid byte is never white space).
std::optional<char32_t> decode(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t c = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (c >= 0x800) return c;
  }
  return std::nullopt;  // white space needs at most three bytes
}

}  // namespace

std::string_view trimSpace(std::string_view line) {
  for (bool changed = true; changed && !line.empty();) {
    changed = false;
    for (size_t n = 1; n <= 3 && n <= line.size(); ++n) {
      if (auto c = decode(line.substr(0, n)); c && isSpace(*c)) {
        line.remove_prefix(n);
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !line.empty();) {
    changed = false;
    for (size_t n = 1; n <= 3 && n <= line.size(); ++n) {
      if (auto c = decode(line.substr(line.size() - n)); c && isSpace(*c)) {
        line.remove_suffix(n);
        changed = true;
        break;
      }
    }
  }
  return line;
}

class FifoReader {
 public:
  FifoReader(uiterm::UniqueFd pipe, uiterm::UniqueFd wake, uiterm::CommandQueue& queue)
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
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
    });
    char buf[4096];
    std::string line;      // the line so far, without its line feed
    bool tooLong = false;  // dropping the rest of an overlong line
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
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
          const std::string_view cmd = trimSpace(line);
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
    pollfd fd{wake_.get(), POLLIN, 0};
    ::poll(&fd, 1, 100);
  }

  uiterm::UniqueFd pipe_;
  uiterm::UniqueFd wake_;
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
    uiterm::UniqueFd old(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (old && ::flock(old.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return quorle::Fail(fmt::format("{}: {}", path, kFifoInUse));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return quorle::Fail(fmt::format("{}: {}", path, reason(errno)));
  }
  if (::mkfifo(path.c_str(), 0600) != 0) return quorle::Fail(fmt::format("{}: {}", path, reason(errno)));
  // O_NOFOLLOW: should a link replace the new pipe before this open, the
  // open fails rather than reading whatever the link names.
  uiterm::UniqueFd pipe(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!pipe) return quorle::Fail(fmt::format("open {}: {}", path, reason(errno)));
  if (::fstat(pipe.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return quorle::Fail(fmt::format("open {}: {}", path, "not a named pipe"));
  // Another instance that made its pipe at the same moment holds it.
  if (::flock(pipe.get(), LOCK_EX | LOCK_NB) != 0) return quorle::Fail(fmt::format("{}: {}", path, kFifoInUse));
  uiterm::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return quorle::Fail(fmt::format("eventfd: {}", reason(errno)));
  f.Reader = std::make_unique<FifoReader>(std::move(pipe), std::move(wake), *f.Commands);
  return f;
}

}  // namespace tolvan
