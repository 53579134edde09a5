// Figures of the audio device stream on headless OpenAL Soft (the wave
// writer plays in real time; capture reads ALSA's file plugin):
//   - latency from a capture tick to its frame written on the connection;
//   - latency from a voice frame read to its buffer queued on the source;
//   - allocations per packet on the playback task and on the read task;
//   - whole-process CPU while receiving 1 and 10 speakers and while
//     transmitting.
//
//   audio_bench [SECONDS [PART]]   (length of each CPU run, default 30; PART
//   one of latency, idle, receive1, receive10, transmit; default all)
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "opus/codec.h"
#include "quorle/client.h"
#include "quorle/memstream.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"

// Allocation counting: every operator new of the process, and of the
// calling thread alone.
namespace {
std::atomic<uint64_t> gAllocs{0};
thread_local uint64_t tAllocs = 0;
}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorleopenal::Probe;
using quorleopenal::Stream;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median = 0, p99 = 0, max = 0;
  size_t n = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}
void print(const char* what, const Stats& s) {
  fmt::print("{:<58} median {:>8.1f} us   p99 {:>8.1f} us   max {:>8.1f} us   (n={})\n", what, s.median,
             s.p99, s.max, s.n);
}

// CPU time of the calling thread.
double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

// 10 ms Opus frames of a 1 kHz tone, as the server would relay them.
std::vector<std::vector<uint8_t>> opusFrames(int count) {
  quorle::opus::Encoder enc;
  const auto tone = quorleopenal::testing::Tone(1000, 0.01 * count, 12000);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    auto f = enc.Encode(std::span(tone).subspan(static_cast<size_t>(i) * 480, 480), 480, 40);
    if (!f) std::abort();
    out.push_back(*f);
  }
  return out;
}

// One relayed voice packet: header, session, sequence, length, payload.
std::vector<uint8_t> voicePacket(uint32_t session, int64_t seq, const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> p(32 + frame.size());
  size_t n = 0;
  p[n++] = 0x80;
  n += quorle::varint::Encode(std::span(p).subspan(n), session);
  n += quorle::varint::Encode(std::span(p).subspan(n), seq);
  n += quorle::varint::Encode(std::span(p).subspan(n), static_cast<int64_t>(frame.size()));
  std::copy(frame.begin(), frame.end(), p.begin() + static_cast<ptrdiff_t>(n));
  p.resize(n + frame.size());
  return p;
}

struct Rig {
  std::shared_ptr<quorle::Config> config = quorle::NewConfig();
  std::unique_ptr<quorle::Stream> far;
  quorle::ClientPtr client;
  Rig() {
    auto [a, b] = quorle::MemoryPipe();
    far = std::move(b);
    client = quorle::Client::newClient(config, std::move(a));
    client->audioCodec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
    client->setAudioEncoder(client->audioCodec->NewEncoder());
  }
  void addUsers(int n) {
    for (int i = 0; i < n; ++i) {
      auto u = std::make_shared<quorle::User>(static_cast<uint32_t>(10 + i));
      u->Volume = 1.0f;
      u->Boost = 1;
      client->Users[u->Session] = u;
    }
  }
  ~Rig() {
    if (far) far->Close();
  }
};

std::shared_ptr<Stream> newStream(const quorle::ClientPtr& client) {
  auto s = Stream::New(client, "", "", false);
  if (!s) {
    fmt::print(stderr, "stream: {}\n", s.error().Message());
    std::exit(1);
  }
  return *s;
}

// Reads voice frames off the far end, noting when each arrived.
class FarReader {
 public:
  explicit FarReader(std::unique_ptr<quorle::Stream> far) : conn_(std::move(far)) {
    thread_ = std::jthread([this] {
      while (auto p = conn_.ReadPacket()) {
        if (p->type != quorle::MsgUDPTunnel) continue;
        std::lock_guard lk(mu_);
        arrivals_.push_back(Clock::now());
      }
    });
  }
  void Close() {
    conn_.Close();
    thread_ = {};
  }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

 private:
  quorle::Conn conn_;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
};

void captureLatency() {
  Rig rig;
  auto stream = newStream(rig.client);
  std::mutex mu;
  std::vector<Clock::time_point> ticks;
  stream->setProbe(Probe{[&](Clock::time_point t) {
                           std::lock_guard lk(mu);
                           ticks.push_back(t);
                         },
                         {}});
  FarReader reader(std::move(rig.far));
  (void)stream->StartSource("");
  std::this_thread::sleep_for(5s);
  (void)stream->StopSource();
  std::this_thread::sleep_for(100ms);
  reader.Close();
  stream->Destroy();

  const auto arrivals = reader.Arrivals();
  std::lock_guard lk(mu);
  // Frame k goes out when frame k+1 has been captured (the encoder holds one
  // frame to mark the last), so both spans are of interest.
  std::vector<double> own, trigger;
  for (size_t k = 0; k + 1 < arrivals.size() && k + 1 < ticks.size(); ++k) {
    own.push_back(us(arrivals[k] - ticks[k]));
    trigger.push_back(us(arrivals[k] - ticks[k + 1]));
  }
  print("capture tick -> its frame on the connection (with hold)", stats(own));
  print("capture tick -> the frame it releases on the connection", stats(trigger));
}

void playbackLatencyAndAllocations() {
  Rig rig;
  rig.addUsers(1);
  const auto frames = opusFrames(100);
  {
    // The same packets with no listener attached: decoding alone.
    std::vector<double> cpu;
    for (int i = 0; i < 600; ++i) {
      const auto pkt = voicePacket(10, i, frames[static_cast<size_t>(i) % frames.size()]);
      const double c0 = threadCpuUs();
      (void)rig.client->dispatch(quorle::MsgUDPTunnel, pkt);
      cpu.push_back(threadCpuUs() - c0);
    }
    print("  CPU of the read task per packet, no listener (decode)", stats(cpu));
  }
  auto stream = newStream(rig.client);
  stream->AttachStream(rig.client);
  std::atomic<Clock::time_point> queuedAt{};
  std::atomic<uint64_t> playbackAllocs{0};
  std::atomic<int> queued{0};
  std::atomic<double> playbackCpu{0};
  uint64_t lastAllocs = 0;
  double lastCpu = 0;
  stream->setProbe(Probe{{}, [&](Clock::time_point t) {
                           // Runs on the playback task itself: what it spent
                           // since the previous packet was queued.
                           playbackAllocs.store(tAllocs - lastAllocs);
                           lastAllocs = tAllocs;
                           const double now = threadCpuUs();
                           playbackCpu.store(now - lastCpu);
                           lastCpu = now;
                           queuedAt.store(t);
                           queued.fetch_add(1);
                         }});
  std::vector<double> lat;
  std::vector<double> playAllocs, readAllocs, readCpu, playCpu;
  const int total = 600;
  auto next = Clock::now();
  for (int i = 0; i < total; ++i) {
    const auto pkt = voicePacket(10, i, frames[static_cast<size_t>(i) % frames.size()]);
    next += 10ms;
    std::this_thread::sleep_until(next);
    const int before = queued.load();
    const uint64_t a0 = tAllocs;
    const auto t0 = Clock::now();
    const double c0 = threadCpuUs();
    (void)rig.client->dispatch(quorle::MsgUDPTunnel, pkt);
    const double c1 = threadCpuUs();
    const uint64_t a1 = tAllocs;
    while (queued.load() == before) std::this_thread::yield();
    if (i >= 10) {  // the first packets start the task and warm the pool up
      lat.push_back(us(queuedAt.load() - t0));
      playAllocs.push_back(static_cast<double>(playbackAllocs.load()));
      readAllocs.push_back(static_cast<double>(a1 - a0));
      readCpu.push_back(c1 - c0);
      playCpu.push_back(playbackCpu.load());
    }
  }
  stream->Destroy();
  print("frame read -> buffer queued on the source (1 speaker)", stats(lat));
  print("  CPU of the read task per packet (decode, hand-over)", stats(readCpu));
  print("  CPU of the playback task per packet (take, copy, queue)", stats(playCpu));
  auto pa = stats(playAllocs), ra = stats(readAllocs);
  fmt::print("{:<58} median {:>5.0f}   max {:>5.0f}\n", "allocations per packet on the playback task",
             pa.median, pa.max);
  fmt::print("{:<58} median {:>5.0f}   max {:>5.0f}\n",
             "allocations per packet on the read task (decode, packet)", ra.median, ra.max);
}

void receiveCpu(int speakers, double seconds) {
  Rig rig;
  rig.addUsers(speakers);
  auto stream = newStream(rig.client);
  stream->AttachStream(rig.client);
  const auto frames = opusFrames(100);
  quorle::Conn far(std::move(rig.far));
  rig.client->startReadTask();
  std::this_thread::sleep_for(200ms);

  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto next = t0;
  int64_t seq = 0;
  std::vector<std::vector<uint8_t>> pkts;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    for (int s = 0; s < speakers; ++s)
      (void)far.WritePacket(quorle::MsgUDPTunnel, voicePacket(static_cast<uint32_t>(10 + s), seq,
                                                              frames[static_cast<size_t>(seq) % 100]));
    ++seq;
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  far.Close();
  stream->Destroy();
  fmt::print("{:<58} {:>6.2f} % of one core  ({:.1f} s CPU in {:.1f} s, {} packets)\n",
             speakers == 0 ? std::string("whole process, stream open, nobody speaking")
                           : fmt::format("whole process, receiving {} speaker(s)", speakers),
             100 * cpu / wall, cpu, wall, seq * speakers);
}

void transmitCpu(double seconds) {
  Rig rig;
  auto stream = newStream(rig.client);
  FarReader reader(std::move(rig.far));
  std::this_thread::sleep_for(200ms);
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  (void)stream->StartSource("");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  (void)stream->StopSource();
  std::this_thread::sleep_for(50ms);
  reader.Close();
  stream->Destroy();
  fmt::print("{:<58} {:>6.2f} % of one core  ({:.1f} s CPU in {:.1f} s, {} frames)\n",
             "whole process, transmitting", 100 * cpu / wall, cpu, wall, reader.Arrivals().size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  auto& audio = quorleopenal::testing::HeadlessAudio::Setup();
  audio.SetCapture(quorleopenal::testing::Tone(1000, seconds + 10, 12000));
  quorle::opus::Register();

  fmt::print("audio_bench: headless OpenAL Soft (wave writer, ALSA file capture), {} s CPU runs\n", seconds);
  const std::string part = argc > 2 ? argv[2] : "";
  auto want = [&](const char* p) { return part.empty() || part == p; };
  if (want("latency")) {
    captureLatency();
    playbackLatencyAndAllocations();
  }
  if (want("idle")) receiveCpu(0, seconds);
  if (want("receive1")) receiveCpu(1, seconds);
  if (want("receive10")) receiveCpu(10, seconds);
  if (want("transmit")) transmitCpu(seconds);
  return 0;
}
