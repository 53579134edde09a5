// Voice through the real mumble-server with the real Opus codec: what one
// session transmits, another receives as decoded audio from that user.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "opus/codec.h"
#include "quorle/voicetarget.h"
#include "testing/tone.h"
#include "voice_live.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using voicetest::dialListening;
using voicetest::RecordingListener;

double tonePower(const std::vector<double>& x, double freq) {
  return quorletest::TonePower(std::span<const double>(x), freq, AudioSampleRate);
}

TEST(VoiceMurmur, ATransmissionArrivesAsTheSpeakersAudio) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto alice = dialListening(**server, "alice");
  auto bob = dialListening(**server, "bob");
  ASSERT_TRUE(alice && bob);
  // The server announces Opus to clients that support it before it syncs.
  ASSERT_NE(alice->client->AudioEncoder(), nullptr);
  uint32_t aliceSession = 0;
  alice->client->Do([&] { aliceSession = alice->client->Self->Session; });

  constexpr int frames = 50;
  auto q = alice->client->AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    AudioBuffer b(AudioDefaultFrameSize);
    for (size_t i = 0; i < b.size(); ++i) {
      const double t = static_cast<double>(f * AudioDefaultFrameSize + static_cast<int>(i)) / AudioSampleRate;
      b[i] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    ASSERT_TRUE(q->Send(std::move(b)));
    // Real time, as a capture device delivers: the server limits bandwidth.
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  q->Close();

  ASSERT_TRUE(
      bob->heard->waitFor([&](auto& s) { return s.size() == 1 && s[0].packets.size() == frames; }, 10s))
      << "streams " << bob->heard->streams().size();
  auto streams = bob->heard->streams();
  EXPECT_EQ(streams[0].user->Session, aliceSession);
  std::vector<double> left;
  // The packets come encoded, to be decoded by whoever plays them, in
  // order of their sequence numbers; the last ends the transmission.
  FrameDecoder decoder;
  for (size_t i = 0; i < streams[0].packets.size(); ++i) {
    const auto& p = *streams[0].packets[i];
    EXPECT_EQ(p.Sender->Session, aliceSession);
    EXPECT_EQ(p.Target->ID, 0u);
    EXPECT_EQ(p.Sequence, static_cast<int64_t>(i));
    EXPECT_EQ(p.Terminator, i + 1 == streams[0].packets.size());
    AudioBuffer pcm;
    ASSERT_TRUE(decoder.Decode(p, pcm));
    ASSERT_EQ(pcm.size(), 960u) << "10 ms of stereo";
    if (i >= 5) {
      for (size_t k = 0; k < pcm.size(); k += 2) left.push_back(pcm[k]);
    }
  }
  EXPECT_GT(tonePower(left, 1000), 100 * tonePower(left, 2000));
  EXPECT_TRUE(alice->heard->streams().empty()) << "a speaker does not hear itself";

  // Alice leaves: bob's stream of her ends.
  quorletest::Hangup(alice->client);
  EXPECT_TRUE(bob->heard->waitFor([](auto& s) { return s.size() == 1 && s[0].ended; }, 10s));
}

}  // namespace
}  // namespace quorle
