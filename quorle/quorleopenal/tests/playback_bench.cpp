// Playback through a lossy network: a speaker on the real server, a
// listener whose stream reaches it through a relay that drops and delays
// datagrams, and what the listener's jitter buffers made of it: the share
// of the speaker's 10 ms frames played from their own packet, rebuilt from
// the next one's redundancy, concealed, and silent; the wait for a gap the
// buffers adapted to. Then the release of voice state: 10,000 sessions
// speak once and leave. Prints figures; asserts nothing.
//
//   playback_bench [SECONDS]    (default 10 of speech per loss figure)
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "opus/codec.h"
#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/internal/client_state.h"
#include "quorle/transport.h"
#include "quorle/user.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/dial.h"
#include "testing/memstream.h"
#include "testing/murmur.h"
#include "testing/relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class F>
bool waitUntil(F f, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A wandering pitch with harmonics in syllables of a quarter second, over a
// little noise: what Opus takes for speech (a steady level soon counts as
// background, which it sends no redundancy for).
quorle::AudioBuffer speechFrame(int f, double& phase, std::mt19937& rng) {
  std::normal_distribution<double> n(0, 450);
  quorle::AudioBuffer b(quorle::AudioDefaultFrameSize);
  const double freq = 180 + 120 * std::sin(f * 0.05);
  for (size_t i = 0; i < b.size(); ++i) {
    phase += 2 * std::numbers::pi * freq / quorle::AudioSampleRate;
    const double t = static_cast<double>(f * quorle::AudioDefaultFrameSize + static_cast<int>(i)) /
                     quorle::AudioSampleRate;
    const double syllable = 0.2 + 0.8 * std::pow(std::sin(std::numbers::pi * 4 * t), 2);
    b[i] = static_cast<int16_t>(std::clamp(
        syllable * (9000 * std::sin(phase) + 3000 * std::sin(3 * phase)) + n(rng), -32768.0, 32767.0));
  }
  return b;
}

void lossy(quorletest::MurmurServer& srv, double loss, int jitterMs, int seconds, int round) {
  auto relay = quorletest::Relay::Start(srv.Port());
  if (!relay) {
    fmt::print(stderr, "relay: {}\n", relay.error().Message());
    return;
  }
  (*relay)->loss = loss;
  (*relay)->jitterMs = jitterMs;
  auto listener = quorletest::Dial((*relay)->Address(), fmt::format("listener{}", round));
  auto speaker = srv.Dial(fmt::format("speaker{}", round));
  if (!listener || !speaker) {
    fmt::print(stderr, "dial failed\n");
    return;
  }
  auto stream = quorleopenal::Stream::New(*listener, "", "", false);
  if (!stream) {
    fmt::print(stderr, "stream: {}\n", stream.error().Message());
    return;
  }
  (*stream)->AttachStream(*listener);
  const bool udp = waitUntil(
      [&] {
        return (*listener)->Transport() == quorle::VoiceTransport::Datagram &&
               (*speaker)->Transport() == quorle::VoiceTransport::Datagram;
      },
      20s);
  // The relay is on the listener's side, so the speaker's own reports show
  // no loss: it is told the loss as a report of its own would say it.
  (*speaker)->SetExpectedVoiceLoss(static_cast<int>(std::ceil(loss * 100)));

  auto out = (*speaker)->AudioOutgoing();
  std::mt19937 rng(7);
  double phase = 0;
  const int frames = seconds * 100;
  auto next = Clock::now();
  for (int f = 0; f < frames; ++f) {
    if (!out->Send(speechFrame(f, phase, rng))) break;
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  out->Close();
  std::this_thread::sleep_for(1500ms);
  const auto fig = (*stream)->jitterFigures();
  const auto& c = fig.counts;
  const double n = frames;
  const double real = static_cast<double>(c.Played), fec = static_cast<double>(c.Redundant),
               concealed = static_cast<double>(c.Concealed);
  const double silent = std::max(0.0, n - real - fec - concealed);
  fmt::print(
      "loss {:4.1f} % jitter {} ms ({}): of {} frames real {:6.2f} %  FEC {:5.2f} %  concealed {:5.2f} %  "
      "silent "
      "{:5.2f} %   late {} duplicates {} skipped {} restarts {}; wait for a gap {} rounds, frames held ahead "
      "{:.2f}; relay dropped {}\n",
      loss * 100, jitterMs, udp ? "datagrams" : "TUNNEL", frames, 100 * real / n, 100 * fec / n,
      100 * concealed / n, 100 * silent / n, c.Late, c.Duplicates, c.Skipped, c.Restarts, fig.delay,
      fig.depth, (*relay)->dropped.load());
  std::fflush(stdout);
  (*stream)->Destroy();
  quorletest::Hangup(*speaker);
  quorletest::Hangup(*listener);
}

double statusMB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(key + ":")) return std::stod(l.substr(key.size() + 1)) / 1024.0;
  return -1;
}

// Sessions each speak one Opus frame to a stream, all at once, and then all
// leave: what the stream held for them (queues, jitter buffers, decoders,
// sources) must go back. Resident memory before, at the peak, and after.
void release(int sessions) {
  auto config = quorle::NewConfig();
  auto [a, b] = quorle::MemoryPipe();
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  auto stream = quorleopenal::Stream::New(client, "", "", false);
  if (!stream) {
    fmt::print(stderr, "stream: {}\n", stream.error().Message());
    return;
  }
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  auto enc = codec->NewEncoder();
  std::mt19937 rng(3);
  double phase = 0;
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 50; ++f) frames.push_back(*enc->Encode(speechFrame(f, phase, rng), 480, 40));
  (*stream)->settle();
  const double before = statusMB("VmRSS");
  {
    std::vector<std::shared_ptr<quorle::AudioPacketQueue>> queues;
    for (int i = 0; i < sessions; ++i) {
      auto user = std::make_shared<quorle::User>(static_cast<uint32_t>(i + 1));
      auto q = std::make_shared<quorle::AudioPacketQueue>();
      (*stream)->OnAudioStream(quorle::AudioStreamEvent{client, user, q});
      auto p = std::make_shared<quorle::AudioPacket>();
      p->Sender = user;
      p->Codec = codec;
      p->Frame = frames[static_cast<size_t>(i) % frames.size()];
      p->Terminator = true;
      (void)q->Send(std::move(p));
      queues.push_back(std::move(q));
      if (i % 500 == 499) (*stream)->settle();
    }
    (*stream)->settle();
    const double peak = statusMB("VmRSS");
    for (auto& q : queues) q->Close();
    queues.clear();
    const auto end = Clock::now() + 10s;
    while ((*stream)->speakers() > 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    (*stream)->settle();
    std::this_thread::sleep_for(200ms);
    const double after = statusMB("VmRSS");
    fmt::print(
        "{} sessions speak once and leave: resident {:.1f} MB before, {:.1f} MB with all of them (+{:.1f}), "
        "{:.1f} MB after they left (+{:.1f}); high-water mark {:.1f} MB\n",
        sessions, before, peak, peak - before, after, after - before, statusMB("VmHWM"));
  }
  (*stream)->Destroy();
  if (b) b->Close();
  client->Conn->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  auto server = quorletest::MurmurServer::Start();
  if (!server) {
    fmt::print(stderr, "server: {}\n", server.error().Message());
    return 1;
  }
  release(10000);
  int round = 0;
  for (double loss : {0.0, 0.01, 0.05}) lossy(**server, loss, 20, seconds, round++);
  return 0;
}
