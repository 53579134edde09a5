/*
 * Runs the codec against the real libopus, partly through the registered interface and partly on
 * Encoder and Decoder directly. Synthetic tones and noise are the input, and results are judged by
 * packet size, sample count, error text or the power left at chosen frequencies. Random input has
 * fixed seeds, so each run sees the same signals. Only the shared codec and the registry outlive a
 * test.
 */
#include "opus/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace quorle::opus {
namespace {

using testing::StartsWith;

// Power of one frequency in a signal (Goertzel), normalised by length.
double tonePower(std::span<const double> x, double freq) {
  // The phase step per sample: 1000 Hz at 48 kHz is 1/48 of a turn. The loop is a resonator tuned
  // to that step, so input at freq builds up while other frequencies largely cancel.
  const double w = 2 * std::numbers::pi * freq / AudioSampleRate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The last two states give the squared magnitude without the phase, so codec delay does not
  // matter. x must not be empty, or this is 0/0.
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size());
}

// Time runs on across frames, so consecutive frame numbers join without a jump in phase: frame 2
// of 480 samples starts at sample 960, or 20 ms. The amplitude must fit int16_t, as nothing clamps
// it.
AudioBuffer tone(double freq, int frame, int samples, double amplitude = 12000) {
  AudioBuffer b(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(frame * samples + i) / AudioSampleRate;
    b[static_cast<size_t>(i)] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * freq * t));
  }
  return b;
}

// Noise gives the encoder little to predict, so it uses up its bytes. The generator is taken by
// reference, so successive calls return different frames.
AudioBuffer noise(std::mt19937& rng, int samples) {
  std::uniform_int_distribution<int> d(-20000, 20000);
  AudioBuffer b(static_cast<size_t>(samples));
  for (auto& s : b) s = static_cast<int16_t>(d(rng));
  return b;
}

TEST(Opus, EverythingCarriesID4) {
  auto codec = TheCodec();
  // The literal pins the number; a comparison with opus::ID would pass whatever that constant
  // became.
  EXPECT_EQ(codec->ID(), 4);
  auto enc = codec->NewEncoder();
  auto dec = codec->NewDecoder();
  ASSERT_TRUE(enc && dec);
  EXPECT_EQ(enc->ID(), 4);
  EXPECT_EQ(dec->ID(), 4);
}

TEST(Opus, RegisterFillsSlot4WithTheOneCodec) {
  // The registry is process-wide, so Opus stays registered for tests that run later.
  Register();
  EXPECT_EQ(getAudioCodec(audioCodecIDOpus), TheCodec());
  EXPECT_EQ(getAudioCodec(3), nullptr);
  Register();  // again: same value, nothing else touched
  EXPECT_EQ(getAudioCodec(audioCodecIDOpus), TheCodec());
}

TEST(Opus, EncodesTenMillisecondMonoFramesWithinTheByteBudget) {
  Encoder enc;
  for (int f = 0; f < 20; ++f) {
    // 40 bytes every 10 ms is 32 kbit/s.
    auto out = enc.Encode(tone(440, f, 480), 480, 40);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_GE(out->size(), 1u);
    EXPECT_LE(out->size(), 40u);
    // Both helpers read only the packet's first byte, so the format is checked without a decoder.
    EXPECT_EQ(opus_packet_get_nb_channels(out->data()), 1);
    EXPECT_EQ(opus_packet_get_samples_per_frame(out->data(), AudioSampleRate), 480);
  }
}

TEST(Opus, BitrateIsBoundOnlyByTheByteBudget) {
  // At libopus's automatic bitrate a 10 ms mono frame is about 67 bytes; at
  // the maximum, noise fills whatever the caller allows.
  Encoder enc;
  std::mt19937 rng(7);
  size_t total = 0;
  constexpr int frames = 50;
  for (int f = 0; f < frames; ++f) {
    // 300 bytes per 10 ms allow 240 kbit/s.
    auto out = enc.Encode(noise(rng, 480), 480, 300);
    ASSERT_TRUE(out) << out.error().Message();
    total += out->size();
  }
  // 150 lies well above the automatic size and well below the budget, so the average passes only
  // with the bitrate cap lifted.
  EXPECT_GT(total / frames, 150u);
}

TEST(Opus, EncodeRejectsBadInputWithoutCallingTheLibrary) {
  Encoder enc;
  const AudioBuffer frame = tone(440, 0, 480);
  struct Case {
    std::span<const int16_t> pcm;
    int maxDataBytes;
  };
  // No samples, no room and a negative budget, which as a size_t would be an enormous allocation.
  const Case cases[] = {{{}, 40}, {frame, 0}, {frame, -5}};
  for (const auto& c : cases) {
    auto out = enc.Encode(c.pcm, 480, c.maxDataBytes);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "opus: invalid argument");
  }
  // A sample count that is no Opus frame length is libopus's own complaint.
  auto odd = enc.Encode(std::span(frame).first(100), 100, 40);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), std::string("opus: ") + opus_strerror(OPUS_BAD_ARG));
}

TEST(Opus, OversizedLimitsCostNoMoreThanALargestPacket) {
  // Limits this large would otherwise be allocated whole for each frame.
  Encoder enc;
  Decoder dec;
  std::mt19937 rng(11);
  auto pkt = enc.Encode(noise(rng, 480), 480, std::numeric_limits<int>::max());
  ASSERT_TRUE(pkt) << pkt.error().Message();
  EXPECT_LE(pkt->size(), 1275u);
  auto pcm = dec.Decode(*pkt, std::numeric_limits<int>::max());
  ASSERT_TRUE(pcm) << pcm.error().Message();
  // 480 samples for each of two channels: the result is cut to what was decoded, whatever the
  // limit was.
  EXPECT_EQ(pcm->size(), 960u);
}

TEST(Opus, RoundTripKeepsAToneAndDecodesToStereo) {
  auto enc = TheCodec()->NewEncoder();
  auto dec = TheCodec()->NewDecoder();
  std::vector<double> left;
  for (int f = 0; f < 60; ++f) {
    auto pkt = enc->Encode(tone(1000, f, 480), 480, 40);
    ASSERT_TRUE(pkt) << pkt.error().Message();
    auto pcm = dec->Decode(*pkt, AudioMaximumFrameSize);
    ASSERT_TRUE(pcm) << pcm.error().Message();
    ASSERT_EQ(pcm->size(), 960u);  // 480 per channel, interleaved
    for (size_t i = 0; i < pcm->size(); i += 2) {
      EXPECT_EQ((*pcm)[i], (*pcm)[i + 1]) << "mono decoded to two equal channels";
      // Skips the first 100 ms. The other 50 frames give 24000 samples, in which 400, 1000 and
      // 2500 Hz each complete whole cycles, so the tone itself barely leaks into the other two
      // measurements.
      if (f >= 10) left.push_back((*pcm)[i]);  // past the codec's start-up
    }
  }
  const double at1k = tonePower(left, 1000);
  // A factor of 100 in power is 20 dB. Neither comparison frequency is a harmonic of 1000 Hz, so
  // ordinary distortion does not land on them.
  EXPECT_GT(at1k, 100 * tonePower(left, 2500));
  EXPECT_GT(at1k, 100 * tonePower(left, 400));
  // Loudness survives: a 12000-amplitude sine has power A^2/4 in this measure.
  EXPECT_GT(at1k, 0.25 * 12000.0 * 12000.0 / 4);
}

TEST(Opus, TwentyMillisecondPacketDecodesTo1920Samples) {
  Encoder enc;
  Decoder dec;
  auto pkt = enc.Encode(tone(500, 0, 960), 960, 80);
  ASSERT_TRUE(pkt);
  auto pcm = dec.Decode(*pkt, AudioMaximumFrameSize);
  ASSERT_TRUE(pcm);
  // The buffer counts both channels, 2 x 960, while LastPacketDuration below counts one.
  EXPECT_EQ(pcm->size(), 1920u);
  auto dur = dec.LastPacketDuration();
  ASSERT_TRUE(dur);
  EXPECT_EQ(*dur, 960);
}

TEST(Opus, DecodeFailures) {
  Decoder dec;
  auto empty = dec.Decode({}, AudioMaximumFrameSize);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), StartsWith("opus: "));

  // Code-3 TOC without its frame-count byte.
  const uint8_t cut[] = {0xFF};
  auto bad = dec.Decode(cut, AudioMaximumFrameSize);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), std::string("opus: ") + opus_strerror(OPUS_INVALID_PACKET));

  // A 10 ms packet does not fit a 5 ms output.
  Encoder enc;
  auto pkt = enc.Encode(tone(440, 0, 480), 480, 40);
  ASSERT_TRUE(pkt);
  // 240 samples per channel are 5 ms. libopus refuses the packet and does not cut it short.
  auto small = dec.Decode(*pkt, 240);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), std::string("opus: ") + opus_strerror(OPUS_BUFFER_TOO_SMALL));
}

TEST(Opus, ResetReturnsToAFreshState) {
  std::mt19937 rng(3);
  std::vector<AudioBuffer> before, after;
  for (int i = 0; i < 5; ++i) before.push_back(noise(rng, 480));
  // Drawn from the same generator after the first five, so these frames differ from the ones that
  // built up the history.
  for (int i = 0; i < 5; ++i) after.push_back(noise(rng, 480));

  Encoder used, fresh;
  Decoder usedDec, freshDec;
  // Gives one encoder and one decoder a past that the fresh pair lacks; without it, Reset would
  // have nothing to undo.
  for (const auto& f : before) {
    auto p = used.Encode(f, 480, 40);
    ASSERT_TRUE(p);
    ASSERT_TRUE(usedDec.Decode(*p, AudioMaximumFrameSize));
  }
  used.Reset();
  usedDec.Reset();
  for (const auto& f : after) {
    auto a = used.Encode(f, 480, 40);
    auto b = fresh.Encode(f, 480, 40);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Both decoders get the same packet, so a mismatch here points to the decoder's Reset and not
    // the encoder's.
    auto da = usedDec.Decode(*b, AudioMaximumFrameSize);
    auto db = freshDec.Decode(*b, AudioMaximumFrameSize);
    ASSERT_TRUE(da && db);
    EXPECT_EQ(*da, *db);
  }
}

TEST(Opus, FurtherControlsReachLibopus) {
  Encoder enc;
  ASSERT_TRUE(enc.SetBitrate(24000));
  // value_or turns a failed read into 0, which fails the comparison without touching an empty
  // result.
  EXPECT_EQ(enc.Bitrate().value_or(0), 24000);
  EXPECT_EQ(enc.SampleRate().value_or(0), AudioSampleRate);
  EXPECT_TRUE(enc.SetComplexity(5));
  // One above the highest complexity libopus accepts.
  auto bad = enc.SetComplexity(11);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "opus: invalid argument");
  EXPECT_TRUE(enc.SetDTX(true));
  EXPECT_TRUE(enc.SetInbandFEC(true));
  EXPECT_TRUE(enc.SetPacketLossPerc(10));
  EXPECT_TRUE(enc.SetMaxBandwidth(OPUS_BANDWIDTH_WIDEBAND));

  Decoder dec;
  EXPECT_EQ(dec.SampleRate().value_or(0), AudioSampleRate);
  auto pkt = enc.Encode(tone(440, 0, 480), 480, 40);
  ASSERT_TRUE(pkt);
  auto f = dec.DecodeFloat(*pkt, AudioMaximumFrameSize);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 960u);
  auto lost = dec.DecodeLost(480);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->size(), 960u);
  // This is the encoder's first packet, so it has no earlier frame to carry. libopus falls back to
  // concealment, and only the length is checked.
  auto fec = dec.DecodeFEC(*pkt, 480);
  ASSERT_TRUE(fec);
  EXPECT_EQ(fec->size(), 960u);
}

}  // namespace
}  // namespace quorle::opus
