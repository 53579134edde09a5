// The real program against the real server, measured from outside: the
// time from launch to the first drawn screen, and the CPU and resident
// memory of a connected client while idle and while one and ten library
// clients speak an Opus tone, and how often the screen is updated while ten
// speakers' talking marks come and go; first, the playback device as the
// program configures it for itself (no OpenAL configuration named), read
// from OpenAL Soft's own log. Prints figures; asserts nothing.
//
//   program_bench [SECONDS]    (default 60 per phase)
//   TOLVAN_BENCH_PROGRAM: another build to measure; TOLVAN_BENCH_ARGS: more
//   options for it (-force_tunnel: voice in the TLS connection)
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "base/testing/proc.h"
#include "opus/codec.h"
#include "quorle/audio.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/murmur.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wraps s in single quotes for a POSIX shell. Nothing can be escaped inside such quotes, so a
// quote in the text closes the string, adds \' and opens it again: it's becomes 'it'\''s'. Text
// that passes through several shells needs one call for each.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// The process id gives every run a tmux server of its own, so kill-server ends that one and no
// session of the user's.
std::string socketName() { return fmt::format("tolvan-bench-{}", getpid()); }

// Errors are discarded and the exit status is ignored, so a failed command looks the same as one
// that printed nothing. The empty configuration file keeps the user's tmux settings out of the
// run.
std::string Tmux(const std::string& args) {
  const std::string cmd = "tmux -L " + socketName() + " -f /dev/null " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  pclose(p);
  return text;
}

// User plus system time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string line = basetest::ReadAll(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself hold spaces or a ')', so counting fields starts after the
  // last one; + 2 skips the parenthesis and the space. The two times are in clock ticks, hence the
  // division by _SC_CLK_TCK.
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields after the name: state is 0; utime 11, stime 12.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns -1 if the key is missing. The colon keeps a key from matching a longer one that starts
// the same way; stod skips the blanks before the number and stops at the unit.
double StatusKB(pid_t pid, const std::string& key) {
  std::istringstream in(basetest::ReadAll(fmt::format("/proc/{}/status", pid)));
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(key + ":")) return std::stod(l.substr(key.size() + 1));
  return -1;
}

// Context switches of every thread of the process so far.
double ContextSwitches(pid_t pid) {
  double n = 0;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::istringstream in(basetest::ReadAll(t.path().string() + "/status"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stod(l.substr(l.find(':') + 1));
    }
  }
  return n;
}

// The process's CPU share while voice arrives at packetsPerSecond, and its
// context switches per voice packet.
double Measure(pid_t pid, const std::string& what, int seconds, double packetsPerSecond = 0) {
  const double c0 = CpuSeconds(pid), s0 = ContextSwitches(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = CpuSeconds(pid), s1 = ContextSwitches(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = 100.0 * (c1 - c0) / wall;
  std::string perPacket;
  if (packetsPerSecond > 0)
    perPacket =
        fmt::format("   {:.2f} context switches per voice packet", (s1 - s0) / (packetsPerSecond * wall));
  fmt::print("{:<22} CPU {:6.2f}% of a core   RSS {:6.1f} MB   peak RSS {:6.1f} MB   ({:.0f} s){}\n", what,
             cpu, StatusKB(pid, "VmRSS") / 1024.0, StatusKB(pid, "VmHWM") / 1024.0, wall, perPacket);
  std::fflush(stdout);
  return cpu;
}

// System calls of the whole process per voice packet, counted by strace
// over a few seconds (strace slows the process; the count is what matters).
void Syscalls(pid_t pid, const std::string& dir, double packetsPerSecond) {
  std::string tasks;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid)))
    tasks += " -p " + t.path().filename().string();
  const std::string out = dir + "/strace.txt";
  constexpr int kSeconds = 4;
  const std::string cmd =
      fmt::format("timeout -s INT {} strace -c -o {}{} >/dev/null 2>&1", kSeconds, Quote(out), tasks);
  if (std::system(cmd.c_str()) == -1) return;
  std::istringstream in(basetest::ReadAll(out));
  double total = 0, recv = 0, poll = 0;
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // % time, seconds, usecs/call, calls, [errors,] name.
    if (w.size() >= 5 && w.back() == "total") total = std::stod(w[3]);
    if (w.size() >= 5 &&
        (w.back() == "recvfrom" || w.back() == "read" || w.back() == "recvmsg" || w.back() == "recvmmsg"))
      recv += std::stod(w[3]);
    if (w.size() >= 5 && (w.back() == "poll" || w.back() == "ppoll")) poll += std::stod(w[3]);
  }
  const double packets = packetsPerSecond * kSeconds;
  fmt::print("{:<22} {:.2f} system calls per voice packet ({:.2f} reads, {:.2f} polls; strace over {} s)\n",
             "system calls", total / packets, recv / packets, poll / packets, kSeconds);
  std::fflush(stdout);
}

// Bare decoding: the same ten tones' frames decoded on one thread, as fast
// as it goes; the share of a core that decoding seconds of them in real
// time takes. The program's figure divided by this is its cost beyond
// decoding.
double BareDecode(int speakers, int seconds) {
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  std::vector<std::vector<uint8_t>> packets;
  auto enc = codec->NewEncoder();
  for (int f = 0; f < 100; ++f) {
    quorle::AudioBuffer b(quorle::AudioDefaultFrameSize);
    for (size_t i = 0; i < b.size(); ++i) {
      const double t = static_cast<double>(f * quorle::AudioDefaultFrameSize + static_cast<int>(i)) /
                       quorle::AudioSampleRate;
      b[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    packets.push_back(*enc->Encode(b, quorle::AudioDefaultFrameSize, quorle::AudioDefaultDataBytes));
  }
  std::vector<std::unique_ptr<quorle::AudioDecoder>> decoders;
  for (int i = 0; i < speakers; ++i) decoders.push_back(codec->NewDecoder());
  quorle::AudioBuffer pcm;
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int f = 0; f < seconds * 100; ++f)
    for (auto& d : decoders) (void)d->DecodeInto(packets[static_cast<size_t>(f) % packets.size()], 5760, pcm);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double cpu =
      static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
  return 100.0 * cpu / seconds;
}

// n library clients, each sending a 1 kHz tone in 10 ms frames, paced;
// with bursts, each talks for 300 ms and pauses for 300 ms, out of step with
// the others, so that their voices keep beginning and ending.
class Speakers {
 public:
  Speakers(quorletest::MurmurServer& srv, int n, bool bursts = false) {
    for (int i = 0; i < n; ++i) {
      auto c = srv.Dial(fmt::format("speaker{}", i));
      if (!c) {
        fmt::print(stderr, "speaker: {}\n", c.error().Message());
        std::exit(1);
      }
      clients_.push_back(*c);
    }
    for (size_t k = 0; k < clients_.size(); ++k) {
      tasks_.emplace_back([c = clients_[k], bursts, k](std::stop_token st) {
        auto q = c->AudioOutgoing();
        auto next = Clock::now() + std::chrono::milliseconds(bursts ? 60 * k : 0);
        std::this_thread::sleep_until(next);
        int64_t frame = 0;
        while (!st.stop_requested()) {
          if (bursts && frame > 0 && frame % 30 == 0) {
            // The end of a burst: the transmission ends, the next begins
            // after the pause.
            q->Close();
            next += 300ms;
            std::this_thread::sleep_until(next);
            if (st.stop_requested()) return;
            q = c->AudioOutgoing();
          }
          quorle::AudioBuffer b(quorle::AudioDefaultFrameSize);
          for (size_t i = 0; i < b.size(); ++i) {
            const double t =
                static_cast<double>(frame * quorle::AudioDefaultFrameSize + static_cast<int64_t>(i)) /
                quorle::AudioSampleRate;
            b[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * t));
          }
          if (!q->Send(std::move(b))) break;
          ++frame;
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
        q->Close();
      });
    }
  }
  ~Speakers() {
    for (auto& t : tasks_) t.request_stop();
    tasks_.clear();
    for (auto& c : clients_) (void)c->Disconnect();
  }

 private:
  std::vector<quorle::ClientPtr> clients_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  auto& audio = quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  auto server = quorletest::MurmurServer::Start();
  if (!server) {
    fmt::print(stderr, "server: {}\n", server.error().Message());
    return 1;
  }
  auto& srv = **server;
  // Another build of the program (an earlier one, for before and after).
  const char* other = std::getenv("TOLVAN_BENCH_PROGRAM");
  const std::string program = other != nullptr && *other != '\0' ? other : TOLVAN_PATH;
  fmt::print("program: {}\n", program);
  std::string cmd = "env TERM=screen";
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "ALSOFT_CONF", "ALSOFT_LOGLEVEL", "SSL_CERT_FILE"}) {
    const char* val = std::getenv(v);
    cmd += fmt::format(" {}={}", v, Quote(val ? val : ""));
  }
  // More options for the measured program, e.g. -force_tunnel for voice in
  // the TLS connection.
  const char* more = std::getenv("TOLVAN_BENCH_ARGS");
  cmd +=
      fmt::format(" {} -server {} -username bench -config {} {} 2>/dev/null; exec sleep 3600", Quote(program),
                  srv.Address(), Quote(audio.Dir() + "/tolvan.yaml"), more != nullptr ? more : "");

  {
    // The program names its own OpenAL configuration when none is named;
    // ALSA's default (the harness's .asoundrc) then plays into its null
    // device. The device is made when the session connects. A configuration
    // of its own: the killed program may still hold the other's lock when the
    // measured one starts.
    const std::string log = audio.Dir() + "/openal-own.log";
    std::string own = "env TERM=screen ALSOFT_CONF= ALSOFT_LOGLEVEL=3";
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "SSL_CERT_FILE"}) {
      const char* val = std::getenv(v);
      own += fmt::format(" {}={}", v, Quote(val ? val : ""));
    }
    own += fmt::format(" {} -server {} -username devicecheck -config {} 2>{}; exec sleep 3600",
                       Quote(program), srv.Address(), Quote(audio.Dir() + "/devicecheck.yaml"), Quote(log));
    Tmux("new-session -d -x 100 -y 30 -s d " + Quote("sh -c " + Quote(own)));
    const auto d0 = Clock::now();
    std::string line;
    while (Clock::now() - d0 < 30s && line.empty()) {
      std::istringstream in(basetest::ReadAll(log));
      for (std::string l; std::getline(in, l);) {
        if (l.find("Post-reset") != std::string::npos) line = l;
      }
      std::this_thread::sleep_for(20ms);
    }
    Tmux("kill-session -t d");
    const auto at = line.find("Post-reset");
    fmt::print("the program's own playback device (OpenAL's log): {}\n",
               at == std::string::npos ? "not seen within 30 s" : line.substr(at));
  }

  const auto t0 = Clock::now();
  Tmux("new-session -d -x 100 -y 30 -s b " + Quote("sh -c " + Quote(cmd)));
  std::optional<double> drawn, connected;
  while (Clock::now() - t0 < 30s && !connected) {
    const std::string s = Tmux("capture-pane -p -t b");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!drawn && s.find("Tolvan") != std::string::npos) drawn = ms;
    if (s.find("Connected to") != std::string::npos) connected = ms;
    std::this_thread::sleep_for(2ms);
  }
  if (!connected) {
    fmt::print(stderr, "the program did not connect:\n{}\n", Tmux("capture-pane -p -t b"));
    Tmux("kill-server");
    return 1;
  }
  const pid_t pid = basetest::ChildOf([&] {
    std::string p = Tmux("display-message -p -t b '#{pane_pid}'");
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  }());
  fmt::print(
      "start-up to the first drawn screen: {:.0f} ms (to \"Connected to\": {:.0f} ms; polled through tmux)\n",
      drawn.value_or(-1), *connected);
  Measure(pid, "connected, idle", seconds);
  {
    Speakers one(srv, 1);
    std::this_thread::sleep_for(1s);
    Measure(pid, "1 speaker", seconds, 100);
  }
  {
    Speakers ten(srv, 10);
    std::this_thread::sleep_for(1s);
    const double cpu = Measure(pid, "10 speakers", seconds, 1000);
    const double bare = BareDecode(10, seconds);
    fmt::print("{:<22} CPU {:6.2f}% of a core; the program's ten speakers are {:.2f} times that\n",
               "bare decoding of 10", bare, cpu / bare);
    Syscalls(pid, audio.Dir(), 1000);
  }
  {
    // The talking marks: the tree shown, ten speakers whose voices begin
    // and end about three times a second each. Every screen update of the
    // program hides the cursor first (termbox's present), so the pane's
    // output counts them; between, only the changed cells are written.
    Tmux("send-keys -t b Tab");
    std::this_thread::sleep_for(500ms);
    const std::string out = audio.Dir() + "/pane.out";
    Speakers ten(srv, 10, true);
    std::this_thread::sleep_for(1s);
    Tmux("pipe-pane -t b " + Quote("cat > " + Quote(out)));
    const auto p0 = Clock::now();
    Measure(pid, "10 speakers in bursts", seconds);
    Tmux("pipe-pane -t b");
    const double wall = std::chrono::duration<double>(Clock::now() - p0).count();
    const std::string bytes = basetest::ReadAll(out);
    size_t updates = 0;
    for (size_t at = 0; (at = bytes.find("\x1b[?25l", at)) != std::string::npos; ++at) ++updates;
    fmt::print("{:<22} {:.1f} screen updates per second with the tree shown ({} bytes/s)\n", "talking marks",
               static_cast<double>(updates) / wall,
               static_cast<size_t>(static_cast<double>(bytes.size()) / wall));
  }
  Tmux("kill-server");
  return 0;
}
