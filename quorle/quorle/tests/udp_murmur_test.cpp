// Voice by datagram through the real mumble-server: pings, both directions,
// the server's counts, and (through a relay that can drop datagrams) the
// fallback to the tunnel, the return, a resync and hostile datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <numbers>

#include "base/unique_fd.h"
#include "opus/codec.h"
#include "quorle/internal/client_state.h"
#include "testing/relay.h"
#include "testing/tone.h"
#include "voice_live.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using voicetest::ListeningSession;

// Short periods, so that the fallback and the resync take seconds, not
// tens of seconds. Every client of this process takes them.
const bool kTimingSet = [] {
  auto& t = internal::DefaultDatagramTiming();
  t.ping = 200ms;
  t.tcpPing = 500ms;
  t.pingsLost = 1500ms;
  t.fallback = 4000ms;
  t.resync = 1000ms;
  return true;
}();

std::unique_ptr<ListeningSession> dial(const std::string& address, const std::string& name,
                                       bool forceTunnel) {
  auto s = std::make_unique<ListeningSession>();
  s->config->ForceTunnel = forceTunnel;
  if (auto r = s->Dial(address, name); !r) {
    ADD_FAILURE() << "dial " << name << ": " << r.error().Message();
    return nullptr;
  }
  return s;
}

uint32_t sessionOf(Client& c) {
  uint32_t s = 0;
  c.Do([&] { s = c.Self->Session; });
  return s;
}

// frames of 10 ms of a tone, in real time as a capture device gives them.
void sendTone(Client& c, int frames, double freq) {
  auto q = c.AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    AudioBuffer b(AudioDefaultFrameSize);
    for (size_t i = 0; i < b.size(); ++i) {
      const double t = static_cast<double>(f * AudioDefaultFrameSize + static_cast<int>(i)) / AudioSampleRate;
      b[i] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * freq * t));
    }
    if (!q->Send(std::move(b))) break;
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  q->Close();
}

// The listener's packets from that session after the first skip ones hold
// the tone (left channel), ten times above an octave up.
bool heardTone(ListeningSession& s, uint32_t from, size_t skip, double freq) {
  std::vector<double> left;
  for (const auto& st : s.heard->streams()) {
    if (st.user->Session != from) continue;
    FrameDecoder decoder;
    for (size_t i = 0; i < st.packets.size(); ++i) {
      // Decoded in order from the first, as a player would.
      AudioBuffer b;
      if (!decoder.Decode(*st.packets[i], b)) return false;
      if (i < skip + 3) continue;
      for (size_t k = 0; k < b.size(); k += 2) left.push_back(b[k]);
    }
  }
  if (left.empty()) return false;
  const std::span<const double> x(left);
  return quorletest::TonePower(x, freq, AudioSampleRate) >
         10 * quorletest::TonePower(x, 2 * freq, AudioSampleRate);
}

template <class F>
bool waitUntil(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(UDPMurmur, PingsComeBackAndVoiceGoesByDatagramBothWays) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto alice = dial((*server)->Address(), "udp-alice", false);
  auto bob = dial((*server)->Address(), "udp-bob", true);
  ASSERT_TRUE(alice && bob);
  Client& a = *alice->client;
  Client& b = *bob->client;
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 20s))
      << "no UDP ping came back: " << a.DatagramFigures().PingsBack;
  auto fa = a.DatagramFigures();
  EXPECT_GE(fa.PingsBack, 1u);
  EXPECT_GT(a.UDPPingAverage(), 0.0F);
  EXPECT_EQ(b.Transport(), VoiceTransport::Tunnel);
  EXPECT_EQ(b.DatagramFigures().Sent, 0u) << "forced to the tunnel: no datagram at all";

  // Alice by datagram, heard by bob, whose voice is tunnelled.
  const uint64_t sentBefore = a.DatagramFigures().Sent;
  sendTone(a, 50, 1000);
  const uint32_t as = sessionOf(a), bs = sessionOf(b);
  ASSERT_TRUE(bob->waitForPacketsFrom(as, 50, 10s)) << bob->packetsFrom(as);
  EXPECT_TRUE(heardTone(*bob, as, 0, 1000));
  EXPECT_GE(a.DatagramFigures().Sent - sentBefore, 50u);
  // The server's Ping counts them as good.
  EXPECT_TRUE(waitUntil([&] { return a.DatagramFigures().Server.Good >= 50; }, 10s))
      << a.DatagramFigures().Server.Good;
  EXPECT_EQ(a.VoiceLoss(), 0.0F);

  // Bob through the tunnel, heard by alice by datagram (the server has her
  // datagrams, so it sends by UDP).
  const uint32_t goodBefore = a.DatagramFigures().Received.Good;
  sendTone(b, 50, 700);
  ASSERT_TRUE(alice->waitForPacketsFrom(bs, 50, 10s)) << alice->packetsFrom(bs);
  EXPECT_TRUE(heardTone(*alice, bs, 0, 700));
  EXPECT_GE(a.DatagramFigures().Received.Good - goodBefore, 50u);
  EXPECT_EQ(a.DatagramFigures().BadTag, 0u);
}

TEST(UDPMurmur, FallsBackToTheTunnelAndReturns) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto relay = quorletest::Relay::Start((*server)->Port());
  ASSERT_TRUE(relay) << relay.error().Message();
  auto alice = dial((*relay)->Address(), "fb-alice", false);
  auto bob = dial((*server)->Address(), "fb-bob", true);
  ASSERT_TRUE(alice && bob);
  Client& a = *alice->client;
  Client& b = *bob->client;
  const uint32_t as = sessionOf(a), bs = sessionOf(b);
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 20s));

  (*relay)->blockUp = true;
  (*relay)->blockDown = true;
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Tunnel; }, 10s));
  sendTone(a, 30, 1000);
  ASSERT_TRUE(bob->waitForPacketsFrom(as, 30, 10s)) << "through the tunnel: " << bob->packetsFrom(as);
  EXPECT_TRUE(heardTone(*bob, as, 0, 1000));
  // Alice spoke through the tunnel, so the server tunnels to her as well.
  sendTone(b, 30, 700);
  ASSERT_TRUE(alice->waitForPacketsFrom(bs, 30, 10s)) << alice->packetsFrom(bs);
  EXPECT_TRUE(heardTone(*alice, bs, 0, 700));

  (*relay)->blockUp = false;
  (*relay)->blockDown = false;
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 15s));
  const uint64_t sentBefore = a.DatagramFigures().Sent;
  sendTone(a, 30, 1000);
  ASSERT_TRUE(bob->waitForPacketsFrom(as, 60, 10s)) << bob->packetsFrom(as);
  EXPECT_GE(a.DatagramFigures().Sent - sentBefore, 30u) << "back on datagrams";
}

TEST(UDPMurmur, AskedForAResyncAfterABurstPastTheWindowAndRecovers) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto relay = quorletest::Relay::Start((*server)->Port());
  ASSERT_TRUE(relay) << relay.error().Message();
  auto alice = dial((*relay)->Address(), "rs-alice", false);
  auto bob = dial((*server)->Address(), "rs-bob", true);
  ASSERT_TRUE(alice && bob);
  Client& a = *alice->client;
  Client& b = *bob->client;
  const uint32_t bs = sessionOf(b);
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 20s));

  // 150 datagrams to alice lost: the next ones are past the nonce window.
  (*relay)->dropDown = 150;
  std::atomic<bool> stop{false};
  std::jthread speaker([&] {
    while (!stop.load()) sendTone(b, 100, 700);
  });
  const bool resynced = waitUntil([&] { return a.DatagramFigures().Received.Resync >= 1; }, 20s);
  const size_t afterResync = alice->packetsFrom(bs);
  const bool heardAgain = waitUntil([&] { return alice->packetsFrom(bs) >= afterResync + 50; }, 10s);
  stop = true;
  speaker.join();
  ASSERT_TRUE(resynced);
  EXPECT_TRUE(heardAgain) << alice->packetsFrom(bs);
  const auto f = a.DatagramFigures();
  EXPECT_GT(f.BadTag + f.OutOfWindow, 0u) << "the datagrams after the burst failed first";
  EXPECT_EQ((*relay)->dropDown.load(), 0);
  EXPECT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 15s));
}

TEST(UDPMurmur, HostileDatagramsAreCountedAndCostNothingElse) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto relay = quorletest::Relay::Start((*server)->Port());
  ASSERT_TRUE(relay) << relay.error().Message();
  auto alice = dial((*relay)->Address(), "hd-alice", false);
  auto bob = dial((*server)->Address(), "hd-bob", true);
  ASSERT_TRUE(alice && bob);
  Client& a = *alice->client;
  Client& b = *bob->client;
  ASSERT_TRUE(waitUntil([&] { return a.Transport() == VoiceTransport::Datagram; }, 20s));
  ASSERT_TRUE((*relay)->clientKnown.load());

  // From the server's address: too short, too long, a bad tag (each in a
  // flood of 300), and from another address. Paced a little, or the
  // kernel drops some before the socket (and nobody counts those).
  const std::vector<uint8_t> shortOne(3, 1), longOne(1100, 2), badTag(60, 3);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE((*relay)->InjectDown(shortOne));
    ASSERT_TRUE((*relay)->InjectDown(longOne));
    ASSERT_TRUE((*relay)->InjectDown(badTag));
    std::this_thread::sleep_for(300us);
  }
  base::UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(internal::state(a).udp.LocalPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(
        ::sendto(other.get(), badTag.data(), badTag.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        60);
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto f = a.DatagramFigures();
        return f.BadSize >= 600 && f.Foreign >= 300 && f.BadTag + f.OutOfWindow + f.Replayed >= 300;
      },
      10s))
      << a.DatagramFigures().BadSize << " " << a.DatagramFigures().Foreign << " "
      << a.DatagramFigures().BadTag;
  // Voice still arrives by datagram afterwards.
  const uint32_t bs = sessionOf(b);
  const uint32_t goodBefore = a.DatagramFigures().Received.Good;
  sendTone(b, 30, 700);
  ASSERT_TRUE(alice->waitForPacketsFrom(bs, 30, 10s)) << alice->packetsFrom(bs);
  EXPECT_GE(a.DatagramFigures().Received.Good - goodBefore, 30u);
}

}  // namespace
}  // namespace quorle
