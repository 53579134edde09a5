#pragma once
// The wake a task that waits in poll() lists beside its own descriptors: an
// eventfd that turns readable once a stop is requested.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>

#include "base/unique_fd.h"

namespace base {

class StopWake {
 public:
  StopWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_.valid() ? 0 : errno) {}
  StopWake(StopWake&&) noexcept = default;
  StopWake& operator=(StopWake&&) noexcept = default;

  // Whether the eventfd was made; if not, error() is eventfd's errno and a
  // wait on fd() (which is then -1, and poll skips it) is not cut short.
  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  // Makes the descriptor readable for good; any thread.
  void Wake() const {
    const uint64_t one = 1;
    // A full counter is readable already, which is all a wake needs.
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Wakes once stop is requested, for as long as the returned callback
  // lives. The wake must stay where it is meanwhile.
  [[nodiscard]] auto OnStop(const std::stop_token& stop) const {
    return std::stop_callback(stop, [this] { Wake(); });
  }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace base
