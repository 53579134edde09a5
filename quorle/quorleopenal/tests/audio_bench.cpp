// Figures of the audio device stream on headless OpenAL Soft (the wave
// writer plays in real time; capture reads the ALSA test microphone):
//   - latency from a capture tick to its frame written on the connection;
//   - latency from a voice frame read to its buffer queued on the source;
//   - allocations per packet on the playback task and on the read task;
//   - whole-process CPU while receiving 1, 10 and 100 speakers, idle with the
//     stream open, and while transmitting, each also as a ratio to decoding
//     the same packets alone on one thread, measured in the same run (the
//     machine is shared, so absolute times move from run to run); context
//     switches per second and the most threads the process had;
//   - the talking marks: ten speakers in bursts without and with the voice
//     observer (changes handed to a loop thread), the difference in CPU;
//   - a text message behind a burst of 1,000 voice packets: how long it
//     waits for the read task;
//   - the first frame after a silence: from its arrival to its buffer queued
//     and to its first samples played;
//   - only when asked for by name (PART output, which needs the wave writer
//     behind a FIFO and the program's 480 x 3 periods): a packet's arrival
//     to its first sample leaving the device, median and p95, in talk spurts
//     and for the first frame of each spurt after an idle pause.
//
//   audio_bench [SECONDS [PART]]   (length of each CPU run, default 30; PART
//   one of latency, idle, receive1, receive10, receive100, marks, control, resume,
//   transmit, output; default all but output)
#include <dirent.h>
#include <fmt/core.h>
#include <opus.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Mumble.pb.h"
#include "opus/codec.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/memstream.h"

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
double percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(share * static_cast<double>(v.size())))];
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
    client = quorle::internal::Access::newClient(config, std::move(a));
    quorle::internal::state(*client).audioCodec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
    quorle::internal::Access::setAudioEncoder(*client,
                                              quorle::internal::state(*client).audioCodec->NewEncoder());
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
      (void)quorle::internal::Access::dispatch(*rig.client, quorle::MsgUDPTunnel, pkt);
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
    (void)quorle::internal::Access::dispatch(*rig.client, quorle::MsgUDPTunnel, pkt);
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

// Whole-process CPU and context switches (every thread), and thread counts.
struct Usage {
  double cpu = 0;  // seconds
  long switches = 0;
};
Usage usageNow() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {tv(r.ru_utime) + tv(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
}
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// CPU of decoding one packet alone on one thread: the same Opus frames, one
// decoder per speaker, into a buffer that is reused. Everything else is
// compared with this.
double baselineUsPerPacket(const std::vector<std::vector<uint8_t>>& frames) {
  constexpr int kSpeakers = 10;
  std::vector<OpusDecoder*> decoders;
  for (int i = 0; i < kSpeakers; ++i) {
    int err = 0;
    decoders.push_back(opus_decoder_create(quorle::AudioSampleRate, quorle::AudioChannels, &err));
    if (err != OPUS_OK) std::abort();
  }
  std::vector<int16_t> pcm(static_cast<size_t>(quorle::AudioMaximumFrameSize) * quorle::AudioChannels);
  auto run = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      const auto& f = frames[static_cast<size_t>(i / kSpeakers) % frames.size()];
      if (opus_decode(decoders[static_cast<size_t>(i % kSpeakers)], f.data(),
                      static_cast<opus_int32>(f.size()), pcm.data(), quorle::AudioMaximumFrameSize, 0) <= 0)
        std::abort();
    }
  };
  run(1000);  // warm up
  constexpr int kPackets = 20000;
  const double c0 = threadCpuUs();
  run(kPackets);
  const double per = (threadCpuUs() - c0) / kPackets;
  for (auto* d : decoders) opus_decoder_destroy(d);
  return per;
}

struct RunFigures {
  double coreShare = 0;  // of one core, the sending thread left out
  double ratio = 0;      // to decoding the same packets alone
  double switchesPerSecond = 0;
  size_t maxThreads = 0;
  int64_t packets = 0;
};

void printRun(const std::string& what, const RunFigures& f) {
  if (f.packets > 0) {
    fmt::print("{:<46} {:>6.2f} % of a core  {:>5.2f} x baseline  {:>6.0f} switches/s  {:>4} threads\n", what,
               100 * f.coreShare, f.ratio, f.switchesPerSecond, f.maxThreads);
  } else {
    fmt::print("{:<46} {:>6.3f} % of a core  {:>6.0f} switches/s  {:>4} threads\n", what, 100 * f.coreShare,
               f.switchesPerSecond, f.maxThreads);
  }
}

// A receiving client with the stream open over an in-memory connection; the
// bench thread plays the server, relaying each speaker's frame every 10 ms.
// Its own CPU (framing and writing) is taken out of the process figure.
// With bursts, each speaker talks for 300 ms and pauses for 300 ms (the
// speakers out of step), so that voices keep beginning and ending.
struct ReceiveShape {
  bool bursts = false;
  quorleopenal::VoiceObserver observer;
};

RunFigures receive(int speakers, double seconds, double baselineUs,
                   const std::vector<std::vector<uint8_t>>& frames, const ReceiveShape& shape = {}) {
  Rig rig;
  rig.addUsers(speakers);
  auto stream = newStream(rig.client);
  stream->SetVoiceObserver(shape.observer);
  stream->AttachStream(rig.client);
  quorle::Conn far(std::move(rig.far));
  quorle::internal::Access::startReadTask(*rig.client);
  std::vector<std::vector<uint8_t>> pkts;
  for (int s = 0; s < speakers; ++s)
    for (size_t f = 0; f < frames.size(); ++f)
      pkts.push_back(voicePacket(static_cast<uint32_t>(10 + s), static_cast<int64_t>(f), frames[f]));
  // Nobody speaking for a while first, as when a program has just connected.
  std::this_thread::sleep_for(speakers == 0 ? 1500ms : 200ms);

  RunFigures out;
  const Usage u0 = usageNow();
  const double own0 = threadCpuUs();
  const auto t0 = Clock::now();
  auto next = t0;
  int64_t seq = 0;
  // With nobody speaking the bench thread sleeps throughout, so that every
  // wake-up counted is the receiver's.
  if (speakers == 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  while (speakers > 0 && Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    for (int s = 0; s < speakers; ++s) {
      if (shape.bursts && (seq + s * 3) % 60 >= 30) continue;
      (void)far.WritePacket(
          quorle::MsgUDPTunnel,
          pkts[static_cast<size_t>(s) * frames.size() + static_cast<size_t>(seq) % frames.size()]);
      ++out.packets;
    }
    ++seq;
    if (seq % 20 == 0) out.maxThreads = std::max(out.maxThreads, threadCount());
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage u1 = usageNow();
  const double own = (threadCpuUs() - own0) / 1e6;
  out.maxThreads = std::max(out.maxThreads, threadCount());
  far.Close();
  stream->Destroy();
  const double cpu = std::max(0.0, u1.cpu - u0.cpu - own);
  out.coreShare = cpu / wall;
  out.switchesPerSecond = static_cast<double>(u1.switches - u0.switches) / wall;
  if (out.packets > 0) out.ratio = cpu * 1e6 / (baselineUs * static_cast<double>(out.packets));
  return out;
}

// The talking marks' share: ten speakers in bursts with no voice observer,
// then with one that hands each change to a loop thread the way the program
// posts to its screen loop (a locked queue and a wake-up; the loop keeps who
// talks). The difference is what the marks cost on the voice path.
void talkingMarks(double seconds, double baselineUs, const std::vector<std::vector<uint8_t>>& frames) {
  const RunFigures without = receive(10, seconds, baselineUs, frames, {true, {}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, bool>> posted;
  bool done = false;
  std::atomic<int64_t> changes{0};
  std::jthread loop([&] {
    std::unordered_map<uint32_t, bool> talking;
    std::unique_lock lk(mu);
    while (!done) {
      cv.wait(lk, [&] { return done || !posted.empty(); });
      for (const auto& [session, on] : posted) talking[session] = on;
      changes.fetch_add(static_cast<int64_t>(posted.size()));
      posted.clear();
    }
  });
  const RunFigures with =
      receive(10, seconds, baselineUs, frames, {true, [&](const quorle::UserPtr& u, bool playing) {
                                                  {
                                                    std::lock_guard lk(mu);
                                                    posted.emplace_back(u->Session, playing);
                                                  }
                                                  cv.notify_one();
                                                }});
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_one();
  loop.join();
  printRun("10 speakers in bursts, no voice observer", without);
  printRun("10 speakers in bursts, with the voice observer", with);
  fmt::print("{:<46} {:>+6.3f} % of a core  ({:.1f} changes/s told)\n", "talking marks' cost",
             100 * (with.coreShare - without.coreShare), static_cast<double>(changes.load()) / seconds);
}

class TextWatch : public quorle::EventListener {
 public:
  void OnTextMessage(const quorle::TextMessageEvent&) override { at.store(Clock::now()); }
  std::atomic<Clock::time_point> at{};
};

// A text message written right behind 1,000 voice packets from 100 speakers:
// how long after its write the listener sees it.
void controlLatency(const std::vector<std::vector<uint8_t>>& frames) {
  constexpr int kSpeakers = 100;
  Rig rig;
  rig.addUsers(kSpeakers);
  auto watch = std::make_shared<TextWatch>();
  auto reg = rig.config->Attach(watch);
  auto stream = newStream(rig.client);
  stream->AttachStream(rig.client);
  quorle::Conn far(std::move(rig.far));
  quorle::internal::Access::startReadTask(*rig.client);
  std::this_thread::sleep_for(200ms);
  MumbleProto::TextMessage text;
  text.set_message("behind the voice");
  const std::string bytes = text.SerializeAsString();
  std::vector<double> waits, whole;
  int64_t seq = 0;
  for (int round = 0; round < 10; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      (void)far.WritePacket(quorle::MsgUDPTunnel,
                            voicePacket(static_cast<uint32_t>(10 + i % kSpeakers), seq,
                                        frames[static_cast<size_t>(seq) % frames.size()]));
      if (i % kSpeakers == kSpeakers - 1) ++seq;
    }
    watch->at.store({});
    const auto sent = Clock::now();
    (void)far.WritePacket(quorle::MsgTextMessage,
                          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    while (watch->at.load() == Clock::time_point{}) std::this_thread::sleep_for(100us);
    waits.push_back(us(watch->at.load() - sent));
    whole.push_back(us(watch->at.load() - start));
    std::this_thread::sleep_for(300ms);
  }
  far.Close();
  stream->Destroy();
  reg->Detach();
  print("text message behind 1,000 voice packets: its wait", stats(waits));
  print("  from the first of the 1,000 voice packets", stats(whole));
}

// The first frame after two seconds of silence: from its write on the
// connection to its buffer queued, and to its first samples played.
void resumeLatency(const std::vector<std::vector<uint8_t>>& frames) {
  Rig rig;
  rig.addUsers(1);
  auto user = rig.client->Users.at(10);
  auto stream = newStream(rig.client);
  std::atomic<Clock::time_point> queuedAt{};
  stream->setProbe(Probe{{}, [&](Clock::time_point t) { queuedAt.store(t); }});
  stream->AttachStream(rig.client);
  quorle::Conn far(std::move(rig.far));
  quorle::internal::Access::startReadTask(*rig.client);
  std::vector<double> toQueued, toPlayed;
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(2s);
    queuedAt.store({});
    const auto sent = Clock::now();
    (void)far.WritePacket(quorle::MsgUDPTunnel, voicePacket(10, round, frames[static_cast<size_t>(round)]));
    // Played: the source has moved into its buffer, or through it.
    Clock::time_point played{};
    while (Clock::now() - sent < 1s) {
      const ALuint src = user->AudioSource.load();
      if (src != 0 && queuedAt.load() != Clock::time_point{}) {
        ALint offset = 0, processed = 0;
        alGetSourcei(src, AL_SAMPLE_OFFSET, &offset);
        alGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
        if (offset > 0 || processed > 0) {
          played = Clock::now();
          break;
        }
      }
      std::this_thread::sleep_for(200us);
    }
    if (queuedAt.load() != Clock::time_point{}) toQueued.push_back(us(queuedAt.load() - sent));
    if (played != Clock::time_point{}) toPlayed.push_back(us(played - sent));
  }
  far.Close();
  stream->Destroy();
  print("first frame after 2 s of silence: arrival -> queued", stats(toQueued));
  print("first frame after 2 s of silence: arrival -> playing", stats(toPlayed));
}

// A packet's arrival (its write on the connection; the read task takes it at
// once) to its first sample leaving the device: the wave writer mixes one
// period and writes it into the FIFO, whose reads the harness times. Talk
// spurts of 1 s of tone, each after an idle pause long enough for the device
// to pause and the decoder to be given back, so every spurt decodes like
// the first and the frames can be found in the output: a spurt's first
// sound is the first frame's, later frames follow 480 samples apart.
void outputLatency(quorleopenal::testing::HeadlessAudio& audio,
                   const std::vector<std::vector<uint8_t>>& frames) {
  constexpr int kSpurts = 12;
  const int spurtFrames = static_cast<int>(frames.size());
  constexpr int kFrame = quorle::AudioDefaultFrameSize;
  // Where the tone's first sound lies in a fresh decoder's output of the
  // first frames (the codec's look-ahead), at a tenth of its peak.
  size_t lead = 0;
  {
    quorle::opus::Decoder d;
    std::vector<int16_t> mono;
    for (int f = 0; f < 4; ++f) {
      auto pcm = d.Decode(frames[static_cast<size_t>(f)], quorle::AudioMaximumFrameSize);
      if (!pcm) std::abort();
      for (size_t i = 0; i < pcm->size(); i += quorle::AudioChannels) mono.push_back((*pcm)[i]);
    }
    int peak = 0;
    for (int16_t v : mono) peak = std::max(peak, std::abs(static_cast<int>(v)));
    while (lead < mono.size() && std::abs(static_cast<int>(mono[lead])) < peak / 10) ++lead;
  }

  Rig rig;
  rig.addUsers(1);
  auto stream = newStream(rig.client);
  stream->AttachStream(rig.client);
  quorle::Conn far(std::move(rig.far));
  quorle::internal::Access::startReadTask(*rig.client);
  const int period = stream->devicePeriod();
  audio.RecordTimes(true);
  std::vector<std::vector<Clock::time_point>> arrivals(kSpurts);
  int afterPause = 0;
  for (int j = 0; j < kSpurts; ++j) {
    std::this_thread::sleep_for(quorleopenal::Stream::releaseAfter + 300ms);
    if (stream->devicePaused()) ++afterPause;
    auto next = Clock::now();
    for (int k = 0; k < spurtFrames; ++k) {
      arrivals[static_cast<size_t>(j)].push_back(Clock::now());
      (void)far.WritePacket(quorle::MsgUDPTunnel, voicePacket(10, k, frames[static_cast<size_t>(k)]));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  far.Close();
  stream->Destroy();
  stream.reset();
  if (!audio.WaitWav()) {
    fmt::print("output: the wave writer did not finish\n");
    return;
  }
  const auto times = audio.Times();
  const auto wav = quorleopenal::testing::ReadWav(audio.WavPath());
  if (!wav || times.empty()) {
    fmt::print("output: no WAV or no times recorded\n");
    return;
  }
  const size_t channels = static_cast<size_t>(wav->channels);
  const size_t total = wav->samples.size() / channels;
  const uint64_t header = times.back().bytes - wav->samples.size() * sizeof(int16_t);
  auto level = [&](size_t i) { return std::abs(static_cast<int>(wav->samples[i * channels])); };
  int peak = 0;
  for (size_t i = 0; i < total; ++i) peak = std::max(peak, level(i));
  // When output frame i left the device: the first read that took it.
  auto leftAt = [&](size_t i) -> std::optional<Clock::time_point> {
    const uint64_t end = header + (i + 1) * channels * sizeof(int16_t);
    auto it = std::lower_bound(
        times.begin(), times.end(), end,
        [](const quorleopenal::testing::HeadlessAudio::Written& w, uint64_t b) { return w.bytes < b; });
    if (it == times.end()) return std::nullopt;
    return it->at;
  };
  std::vector<double> first, steady;
  int found = 0, silentSlots = 0;
  size_t at = 0;
  for (int j = 0; j < kSpurts; ++j) {
    while (at < total && level(at) < peak / 10) ++at;
    if (at >= total) break;
    ++found;
    const size_t start = at >= lead ? at - lead : 0;
    for (int k = 0; k < spurtFrames; ++k) {
      const size_t pos = start + static_cast<size_t>(k) * kFrame;
      if (pos + kFrame > total) break;
      // A slot with no sound in it: the spurt's frames no longer lie where
      // counted, so later frames would read as too early.
      int loudest = 0;
      for (size_t i = pos; i < pos + kFrame; ++i) loudest = std::max(loudest, level(i));
      if (k > 0 && loudest < peak / 10) ++silentSlots;
      const auto t = leftAt(pos);
      if (!t) continue;
      const double ms = std::chrono::duration<double, std::milli>(
                            *t - arrivals[static_cast<size_t>(j)][static_cast<size_t>(k)])
                            .count();
      (k == 0 ? first : steady).push_back(ms);
    }
    // Past this spurt (1 s) and its tail, before the next one's start.
    at = start + static_cast<size_t>(spurtFrames + 25) * kFrame;
  }
  fmt::print(
      "device period {} frames ({:.1f} ms); spurts found {} of {}, {} began on a paused device; "
      "silent slots in them {}\n",
      period, period > 0 ? 1000.0 * period / quorle::AudioSampleRate : 0.0, found, kSpurts, afterPause,
      silentSlots);
  auto show = [](const char* what, const std::vector<double>& v) {
    fmt::print("{:<58} median {:>6.1f} ms   p95 {:>6.1f} ms   max {:>6.1f} ms   (n={})\n", what,
               percentile(v, 0.5), percentile(v, 0.95), percentile(v, 1.0), v.size());
  };
  show("arrival -> first sample out of the device, in a spurt", steady);
  show("  the first frame of a spurt after an idle pause", first);
}

RunFigures transmitCpu(double seconds) {
  Rig rig;
  auto stream = newStream(rig.client);
  FarReader reader(std::move(rig.far));
  std::this_thread::sleep_for(200ms);
  RunFigures out;
  const Usage u0 = usageNow();
  const auto t0 = Clock::now();
  (void)stream->StartSource("");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage u1 = usageNow();
  out.maxThreads = threadCount();
  (void)stream->StopSource();
  std::this_thread::sleep_for(50ms);
  reader.Close();
  stream->Destroy();
  out.coreShare = (u1.cpu - u0.cpu) / wall;
  out.switchesPerSecond = static_cast<double>(u1.switches - u0.switches) / wall;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const std::string part = argc > 2 ? argv[2] : "";
  // The WAV is read only for the output latency, which times the FIFO's
  // reads and runs the device as the program does (three periods); for the
  // rest the writer writes it itself, and the copy would cost CPU.
  const bool output = part == "output";
  auto& audio = quorleopenal::testing::HeadlessAudio::Setup("", output, output ? 3 : 2);
  audio.SetCapture(quorleopenal::testing::Tone(1000, seconds + 10, 12000));
  quorle::opus::Register();

  fmt::print("audio_bench: headless OpenAL Soft (wave writer, the ALSA test microphone), {} s CPU runs\n",
             seconds);
  auto want = [&](const char* p) { return part.empty() || part == p; };
  const auto frames = opusFrames(100);
  const double base = baselineUsPerPacket(frames);
  fmt::print("{:<46} {:>6.1f} us of CPU per packet\n", "baseline: decoding alone on one thread", base);
  if (want("latency")) {
    captureLatency();
    playbackLatencyAndAllocations();
  }
  if (want("idle"))
    printRun("idle: connected, stream open, nobody speaking", receive(0, seconds, base, frames));
  for (int n : {1, 10, 100}) {
    if (want(fmt::format("receive{}", n).c_str()))
      printRun(fmt::format("receiving {} speaker(s)", n), receive(n, seconds, base, frames));
  }
  if (want("marks")) talkingMarks(seconds, base, frames);
  if (want("control")) controlLatency(frames);
  if (want("resume")) resumeLatency(frames);
  if (want("transmit")) printRun("transmitting", transmitCpu(seconds));
  if (output) outputLatency(audio, frames);
  return 0;
}
