#include "tolvan/io/profile.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "quorle/client.h"
#include "tolvan/io/notify.h"
#include "tolvan/text/lines.h"

namespace tolvan {

namespace {

// What the figures page reads; written by the program from any thread.
struct Watched {
  std::mutex mu;
  const NotifyRunner* notifier = nullptr;
  std::weak_ptr<quorle::Client> client;
};

Watched& watched() {
  static Watched* const w = new Watched();  // outlives every task at exit
  return *w;
}

// One line of /proc/self/status ("Threads", "VmRSS"), value only.
std::string statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "unknown";
}

int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

const char* stateName(int s) {
  switch (s) {
    case quorle::StateDisconnected:
      return "disconnected";
    case quorle::StateConnected:
      return "connected";
    case quorle::StateSynced:
      return "synced";
    default:
      return "unknown";
  }
}

constexpr const char* kIndex =
    "<html><head><title>tolvan profiling</title></head><body>\n"
    "<h1>tolvan profiling</h1>\n<ul>\n"
    "<li><a href=\"/debug/pprof/profile?seconds=30\">profile</a>: CPU profile (pprof format), "
    "?seconds=N (1 to 300)</li>\n"
    "<li><a href=\"/debug/pprof/heap\">heap</a>: the allocator's figures</li>\n"
    "<li><a href=\"/debug/pprof/process\">process</a>: threads, resident memory, descriptors, "
    "connection, notifications</li>\n"
    "</ul></body></html>\n";

}  // namespace

struct Profiler::Impl {
  httplib::Server server;
  std::jthread task;
  // One CPU profile at a time; a stop ends its wait at once.
  std::mutex cpuMu;
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  std::stop_source stop;
};

std::string LogStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void ProfileWatch(const NotifyRunner* notifier, const quorle::ClientPtr& client) {
  auto& w = watched();
  std::lock_guard lk(w.mu);
  w.notifier = notifier;
  w.client = client;
}

void ProfileWatchClient(const quorle::ClientPtr& client) {
  auto& w = watched();
  std::lock_guard lk(w.mu);
  w.client = client;
}

std::string ProcessFigures() {
  std::string state = "none";
  std::string voice = "voice: none";
  std::string dropped = "unknown";
  {
    auto& w = watched();
    std::lock_guard lk(w.mu);
    if (auto c = w.client.lock()) {
      state = stateName(c->State());
      voice = VoiceTransportLine(c->DatagramFigures());
    }
    if (w.notifier) dropped = std::to_string(w.notifier->Dropped());
  }
  return fmt::format(
      "threads: {}\nresident: {}\nopen descriptors: {}\nclient: {}\n{}\nnotifications dropped: {}\n",
      statusField("Threads"), statusField("VmRSS"), openDescriptors(), state, voice, dropped);
}

std::string HeapFigures() {
  const struct mallinfo2 m = mallinfo2();
  return fmt::format(
      "heap arena bytes: {}\nheap in use bytes: {}\nheap free bytes: {}\nmapped bytes: {}\nmapped regions: "
      "{}\n",
      m.arena, m.uordblks, m.fordblks, m.hblkhd, m.hblks);
}

std::unique_ptr<Profiler> Profiler::Start(int port, std::ostream& log) {
  std::unique_ptr<Profiler> p(new Profiler());
  p->impl_ = std::make_unique<Impl>();
  Impl* impl = p->impl_.get();
  auto& s = impl->server;
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kIndex, "text/html"); });
  s.Get("/debug/pprof/",
        [](const httplib::Request&, httplib::Response& res) { res.set_content(kIndex, "text/html"); });
  s.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(HeapFigures(), "text/plain");
  });
  s.Get("/debug/pprof/process", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ProcessFigures(), "text/plain");
  });
  s.Get("/debug/pprof/profile", [impl](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      const std::string v = req.get_param_value("seconds");
      seconds = std::atoi(v.c_str());
    }
    if (seconds < 1 || seconds > 300) {
      res.status = 400;
      res.set_content("seconds must be 1 to 300\n", "text/plain");
      return;
    }
    std::unique_lock busy(impl->cpuMu, std::try_to_lock);
    if (!busy) {
      res.status = 409;
      res.set_content("a CPU profile is already being taken\n", "text/plain");
      return;
    }
    char path[] = "/tmp/tolvan-cpu-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      res.status = 500;
      res.set_content(fmt::format("cannot make a file: {}\n", std::strerror(errno)), "text/plain");
      return;
    }
    ::close(fd);
    if (!ProfilerStart(path)) {
      ::unlink(path);
      res.status = 500;
      res.set_content("the CPU profiler did not start\n", "text/plain");
      return;
    }
    {
      std::unique_lock lk(impl->waitMu);
      impl->waitCv.wait_for(lk, impl->stop.get_token(), std::chrono::seconds(seconds), [] { return false; });
    }
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    ::unlink(path);
    res.set_content(body.str(), "application/octet-stream");
  });

  errno = 0;
  const int bound =
      port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    const int e = errno;
    log << LogStamp()
        << fmt::format("listen tcp 127.0.0.1:{}: {}", port, e != 0 ? std::strerror(e) : "cannot listen")
        << "\n";
    log.flush();
    return nullptr;
  }
  p->port_ = bound;
  impl->task = std::jthread([impl] { impl->server.listen_after_bind(); });
  return p;
}

Profiler::~Profiler() {
  if (!impl_) return;
  impl_->stop.request_stop();
  impl_->waitCv.notify_all();
  impl_->server.stop();
  if (impl_->task.joinable()) impl_->task.join();
}

}  // namespace tolvan
