// Voice by datagram against voice through the tunnel, in one run:
//   1. encrypt and decrypt per packet (the crypt state alone);
//   2. CPU per received voice packet, by datagram and by tunnel, from a
//      scripted server in this process (its sending thread's CPU taken
//      out); frames arrive encoded, so the figure is the transport's;
//   3. through the real mumble-server and a relay that adds loss (1 %, 5 %)
//      and jitter (20 ms), the share of frames that reach a listener in time
//      for playback (60 ms after they were due), by UDP and by the tunnel
//      (whose losses hold the stream for a 200 ms retransmission).
// Usage: transport_bench [FRAMES]   (frames per relay case, default 500)

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Mumble.pb.h"
#include "base/unique_fd.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/cryptstate.h"
#include "quorle/internal/voicepacket.h"
#include "testing/dial.h"
#include "testing/murmur.h"
#include "testing/relay.h"
#include "testing/scripted.h"

namespace {

using namespace quorle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 70;  // about a 10 ms Opus frame at the usual rates
// Through the real server: smaller, so 100 frames a second stay under the
// server's bandwidth limit (72 kbit/s with its overhead), which would drop
// some of them whatever the transport.
std::atomic<size_t> encodedBytes{kPayload};

// A codec that costs nothing: frames of encodedBytes filler bytes. The
// listener reads the frame numbers off the packets (their sequence).
class FillEncoder final : public AudioEncoder {
 public:
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t>, int, int) override {
    return std::vector<uint8_t>(encodedBytes.load(), 0x55);
  }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override {}
};
class FillDecoder final : public AudioDecoder {
 public:
  Result<AudioBuffer> Decode(std::span<const uint8_t>, int) override { return AudioBuffer(2); }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override {}
};
class FillCodec final : public AudioCodec {
 public:
  int ID() const override { return audioCodecIDOpus; }
  std::unique_ptr<AudioDecoder> NewDecoder() override { return std::make_unique<FillDecoder>(); }
  std::unique_ptr<AudioEncoder> NewEncoder() override { return std::make_unique<FillEncoder>(); }
};

// Takes every packet at once and notes when each frame number first came.
class Arrivals final : public AudioListener {
 public:
  void OnAudioStream(const AudioStreamEvent& e) override {
    std::lock_guard lk(mu_);
    queues_.push_back(e.C);
    tasks_.emplace_back([this, q = e.C] {
      while (auto p = q->Recv()) {
        const auto now = Clock::now();
        const auto seq = static_cast<int>((*p)->Sequence);
        std::lock_guard lk(mu_);
        ++count_;
        first_.emplace(seq, now);
      }
    });
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::map<int, Clock::time_point> first() {
    std::lock_guard lk(mu_);
    return first_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    first_.clear();
    count_ = 0;
  }
  // Ends the consumers (their queues closed first) and joins them.
  void stop() {
    std::vector<std::jthread> t;
    {
      std::lock_guard lk(mu_);
      for (auto& q : queues_) q->Close();
      t.swap(tasks_);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<AudioPacketQueue>> queues_;
  std::vector<std::jthread> tasks_;
  std::map<int, Clock::time_point> first_;
  size_t count_ = 0;
};

double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 1. The crypt state alone.
std::pair<double, double> cryptCost() {
  internal::CryptState a, b;
  internal::Block key{}, n1{}, n2{};
  key.fill(3);
  n1.fill(1);
  n2.fill(2);
  (void)a.SetKey(key, n1, n2);
  (void)b.SetKey(key, n2, n1);
  constexpr int kN = 200000;
  std::vector<uint8_t> plain(kPayload + 4, 7), out(plain.size() + 4), back(plain.size());
  std::vector<std::vector<uint8_t>> sealed(1000, std::vector<uint8_t>(out.size()));
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) (void)a.Encrypt(plain, out);
  const double enc = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kN;
  double dec = 0;
  size_t n = 0;
  for (int round = 0; round < kN / 1000; ++round) {
    for (auto& s : sealed) (void)a.Encrypt(plain, s);
    t0 = Clock::now();
    for (auto& s : sealed) (void)b.Decrypt(s, back, n);
    dec += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  return {enc, dec / kN};
}

// 2. CPU per received packet from a scripted server, both ways.
struct ReceiveCost {
  double tunnelUs = 0, datagramUs = 0;
};

Result<ReceiveCost> receiveCost(int packets) {
  const internal::Block key = [] {
    internal::Block k;
    k.fill(9);
    return k;
  }();
  internal::Block cn{}, sn{};
  cn.fill(0x10);
  sn.fill(0x20);
  auto arrivals = std::make_shared<Arrivals>();
  quorletest::ScriptedSessionOptions o;
  o.configure = [&](Config& c) { c.AttachAudio(arrivals); };
  o.beforeSync = [&](quorletest::ScriptedServer& s) -> Status {
    MumbleProto::UserState speaker;
    speaker.set_session(2);
    speaker.set_channel_id(0);
    speaker.set_name("speaker");
    if (auto r = s.Send(speaker); !r) return r;
    MumbleProto::CodecVersion cv;
    cv.set_alpha(0);
    cv.set_beta(0);
    cv.set_prefer_alpha(true);
    cv.set_opus(true);
    if (auto r = s.Send(cv); !r) return r;
    MumbleProto::CryptSetup cs;
    cs.set_key(key.data(), 16);
    cs.set_client_nonce(cn.data(), 16);
    cs.set_server_nonce(sn.data(), 16);
    return s.Send(cs);
  };
  auto session = quorletest::StartScriptedSession(o);
  if (!session) return Fail(session.error());
  auto& s = **session;
  // The UDP side of the scripted server, on its TCP port's number.
  base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(s.server->Port()));
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return Fail(Error(std::string("bench: cannot bind the scripted server's UDP port")));
  }
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(static_cast<uint16_t>(internal::state(*s.client).udp.LocalPort()));
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  internal::CryptState server;
  (void)server.SetKey(key, sn, cn);

  // Until nothing more arrives for a while.
  auto settle = [&] {
    for (;;) {
      const size_t before = arrivals->count();
      std::this_thread::sleep_for(2ms);
      if (arrivals->count() == before) return;
    }
  };
  auto run = [&](bool datagrams) {
    arrivals->reset();
    const uint32_t good0 = internal::state(*s.client).udp.Received().good;
    const double p0 = processCpu(), t0 = threadCpu();
    std::vector<uint8_t> sealed(internal::CryptState::kMaxDatagram);
    const std::vector<uint8_t> payload(kPayload, 0x55);
    for (int i = 0; i < packets; ++i) {
      // As the server relays it: header, session 2, sequence, length, payload.
      std::array<uint8_t, kMaxVoicePacket> out;
      const size_t n = EncodeVoicePacket(out, audioCodecIDOpus, 0, i, false, payload, std::nullopt,
                                         std::nullopt, std::nullopt);
      // Insert the session after the header byte (the server adds it).
      std::vector<uint8_t> withSession(out.begin(), out.begin() + static_cast<long>(n));
      withSession.insert(withSession.begin() + 1, 2);
      if (datagrams) {
        (void)server.Encrypt(withSession, sealed);
        (void)::sendto(udp.get(), sealed.data(), withSession.size() + 4, 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof client);
      } else {
        (void)s.server->SendFrame(MsgUDPTunnel, withSession);
      }
      // Bursts no longer than the socket buffers hold: each one is taken
      // before the next goes.
      if (i % 100 == 99) settle();
    }
    settle();
    // Every tunnelled frame is read; a datagram the kernel dropped is not,
    // so those count by what was decrypted.
    const double handled =
        datagrams ? static_cast<double>(internal::state(*s.client).udp.Received().good - good0) : packets;
    const double cpu = (processCpu() - p0) - (threadCpu() - t0);
    return handled == 0 ? 0 : cpu / handled * 1e6;
  };
  ReceiveCost r;
  (void)run(false);  // warm-up: decoders, queues, pools
  r.tunnelUs = run(false);
  r.datagramUs = run(true);
  arrivals->stop();
  return r;
}

// 3. Frames in time through a lossy, jittery relay.
struct Share {
  double inTime = 0, arrived = 0;
};
Share inTimeShare(quorletest::MurmurServer& server, bool udp, double loss, int frames, std::string* note) {
  auto relay = quorletest::Relay::Start(server.Port());
  if (!relay) {
    *note = relay.error().Message();
    return {};
  }
  auto arrivals = std::make_shared<Arrivals>();
  quorletest::Dialled listener, speaker;
  listener.config->ForceTunnel = !udp;
  listener.config->AttachAudio(arrivals);
  static int n = 0;
  ++n;
  if (auto r = listener.Dial((*relay)->Address(), fmt::format("listener{}", n)); !r) {
    *note = r.error().Message();
    return {};
  }
  if (auto r = speaker.Dial(server.Address(), fmt::format("speaker{}", n)); !r) {
    *note = r.error().Message();
    return {};
  }
  // The listener's UDP must be working before the measurement (a ping
  // back; the server has its datagrams by then).
  const auto until = Clock::now() + 20s;
  while (udp && listener.client->Transport() != VoiceTransport::Datagram && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  (*relay)->loss = loss;
  (*relay)->jitterMs = 20;
  auto q = speaker.client->AudioOutgoing();
  const auto start = Clock::now();
  std::vector<Clock::time_point> due(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    AudioBuffer b(AudioDefaultFrameSize, 0);
    // The encoder task sends each frame when the next arrives (one period late).
    due[static_cast<size_t>(f)] = start + (f + 1) * 10ms;
    if (!q->Send(std::move(b))) break;
    std::this_thread::sleep_until(start + (f + 1) * 10ms);
  }
  q->Close();
  std::this_thread::sleep_for(500ms);
  const auto first = arrivals->first();
  int inTime = 0;
  for (const auto& [seq, at] : first) {
    if (seq >= 0 && seq < frames && at <= due[static_cast<size_t>(seq)] + 60ms) ++inTime;
  }
  arrivals->stop();
  return {static_cast<double>(inTime) / frames, static_cast<double>(first.size()) / frames};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(50, std::atoi(argv[1])) : 500;
  RegisterAudioCodec(audioCodecIDOpus, std::make_shared<FillCodec>());
  auto& t = internal::DefaultDatagramTiming();
  t.ping = 200ms;  // UDP working within a second of connecting
  t.tcpPing = 1s;

  auto [enc, dec] = cryptCost();
  auto cost = receiveCost(20000);
  if (!cost) {
    std::fprintf(stderr, "receive cost: %s\n", cost.error().Message().c_str());
    return 1;
  }
  fmt::print("receiving one voice packet (process CPU, sender taken out):\n");
  fmt::print("  tunnel    {:8.2f} us\n", cost->tunnelUs);
  fmt::print("  datagram  {:8.2f} us   ratio datagram/tunnel {:.2f}\n", cost->datagramUs,
             cost->datagramUs / cost->tunnelUs);
  fmt::print("crypt state, {} byte packet:\n", kPayload + 4);
  fmt::print("  encrypt   {:8.0f} ns   ({:.2f} of the tunnel's receive cost)\n", enc,
             enc / 1000 / cost->tunnelUs);
  fmt::print("  decrypt   {:8.0f} ns   ({:.2f} of the tunnel's receive cost)\n", dec,
             dec / 1000 / cost->tunnelUs);

  auto server = quorletest::MurmurServer::Shared();
  if (!server) {
    std::fprintf(stderr, "mumble-server: %s\n", server.error().Message().c_str());
    return 1;
  }
  encodedBytes = 40;
  fmt::print("frames in time for playback (60 ms after due), {} frames, jitter 0..20 ms:\n", frames);
  for (double loss : {0.01, 0.05}) {
    std::string note;
    const Share u = inTimeShare(**server, true, loss, frames, &note);
    const Share tcp = inTimeShare(**server, false, loss, frames, &note);
    fmt::print(
        "  loss {:2.0f}%:  UDP {:5.1f}% (arrived {:5.1f}%)   tunnel {:5.1f}% (arrived {:5.1f}%)   ratio "
        "UDP/tunnel {:.2f}{}\n",
        loss * 100, u.inTime * 100, u.arrived * 100, tcp.inTime * 100, tcp.arrived * 100,
        tcp.inTime == 0 ? 0 : u.inTime / tcp.inTime, note.empty() ? "" : "  (" + note + ")");
  }
  return 0;
}
