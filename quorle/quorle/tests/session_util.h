#pragma once
// Small helpers shared by the session tests.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quorle::sessiontest {

// Polls pred every few milliseconds until it holds or limit passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A user name no other test of this process uses (the shared server keeps
// every session of the process).
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}", stem, n.fetch_add(1));
}

// Threads of this process that are running now (a finished thread leaves
// /proc/self/task even before it is joined). A sanitizer runtime adds a
// helper thread of its own when the process starts its first thread; a
// count taken as a baseline comes after BaselineThreadCount has made sure
// that one exists.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Whether the thread count comes down to at most n. A joined thread can still
// be listed for a moment (it is reaped after its joiner was woken), so a
// count taken at once would fail now and then; a task that is still running
// never leaves.
inline bool ThreadsComeDownTo(size_t n) {
  return Eventually([n] { return ThreadCount() <= n; });
}

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace quorle::sessiontest
