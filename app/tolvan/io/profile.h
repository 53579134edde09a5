#pragma once
// The profiling listener ("profile"): HTTP on the loopback interface only,
// with an index, a CPU profile in pprof's format, a heap figure page and the
// process's figures.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "quorle/fwd.h"

namespace tolvan {

class NotifyRunner;

class Profiler {
 public:
  // Listens on 127.0.0.1:port (0: any free port). If that fails, writes one
  // line "YYYY/MM/DD HH:MM:SS <error>" to log and returns null: the program
  // goes on without it.
  static std::unique_ptr<Profiler> Start(int port, std::ostream& log);
  ~Profiler();  // stops serving and joins the task
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  int Port() const { return port_; }

  struct Impl;

 private:
  Profiler() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

inline constexpr int kProfilePort = 6060;

// What the figures page reports, besides the process's own figures. Any
// thread; a null clears. The notifier must stay alive until it is cleared.
void ProfileWatch(const NotifyRunner* notifier, const quorle::ClientPtr& client);
void ProfileWatchClient(const quorle::ClientPtr& client);

// The figures page: threads, resident memory, open descriptors, the
// client's state, notifications dropped.
std::string ProcessFigures();
// The heap page: the allocator's figures.
std::string HeapFigures();
// "YYYY/MM/DD HH:MM:SS " in local time.
std::string LogStamp();

}  // namespace tolvan
