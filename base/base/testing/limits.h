#pragma once
// Runs a piece of a test under a small file size limit (RLIMIT_FSIZE, which
// root obeys too), with SIGXFSZ ignored so that a write past it fails with
// EFBIG instead of ending the process.

#include <sys/resource.h>

#include <csignal>

namespace basetest {

// Calls f with the limit at `bytes`; returns false (without calling f) when
// the limit cannot be changed. Both are put back afterwards.
template <class F>
bool WithFileSizeLimit(rlim_t bytes, F&& f) {
  struct rlimit saved {};
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
  struct rlimit small = saved;
  small.rlim_cur = bytes;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
    std::signal(SIGXFSZ, oldHandler);
    return false;
  }
  f();
  const bool restored = ::setrlimit(RLIMIT_FSIZE, &saved) == 0;
  std::signal(SIGXFSZ, oldHandler);
  return restored;
}

}  // namespace basetest
