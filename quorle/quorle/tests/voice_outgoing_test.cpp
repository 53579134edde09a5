// Outgoing voice: the encoder task of a transmission and the frame encoder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quorle/internal/writeaudio.h"
#include "quorle/varint/varint.h"
#include "quorle/voicetarget.h"
#include "voice_fakes.h"

namespace quorle {
namespace {

using voicetest::FakeEncoder;
using voicetest::VoiceHarness;
using namespace std::chrono_literals;

// A decoded outgoing voice packet.
struct Sent {
  uint8_t header;
  int64_t seq;
  bool final;
  std::vector<uint8_t> payload;
};

Sent parse(const VoiceHarness::Frame& f) {
  EXPECT_EQ(f.type, MsgUDPTunnel);
  Sent s{};
  s.header = f.data.at(0);
  auto rest = std::span(f.data).subspan(1);
  auto [seq, sn] = varint::Decode(rest);
  EXPECT_GT(sn, 0u);
  rest = rest.subspan(sn);
  auto [len, ln] = varint::Decode(rest);
  EXPECT_GT(ln, 0u);
  rest = rest.subspan(ln);
  s.seq = seq;
  s.final = (len & 0x2000) != 0;
  s.payload.assign(rest.begin(), rest.end());
  EXPECT_EQ(s.payload.size(), static_cast<size_t>(len & ~0x2000));
  return s;
}

// One 10 ms frame that the fake encoder recognises by its first sample.
AudioBuffer frame(int16_t marker) {
  AudioBuffer b(AudioDefaultFrameSize, 0);
  b[0] = marker;
  return b;
}

TEST(VoiceOutgoing, EachFrameGoesOutWhenTheNextArrivesAndTheLastOnClose) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  auto q = h.client->AudioOutgoing();
  for (int16_t m : {1, 2, 3}) ASSERT_TRUE(q->Send(frame(m)));

  for (int i = 0; i < 2; ++i) {
    auto f = h.nextFrame();
    ASSERT_TRUE(f);
    const Sent s = parse(*f);
    EXPECT_EQ(s.header, 0x80);
    EXPECT_EQ(s.seq, i);
    EXPECT_FALSE(s.final);
    EXPECT_EQ(s.payload, std::vector<uint8_t>(38, static_cast<uint8_t>(i + 1)));
  }
  EXPECT_FALSE(h.nextFrame(150ms)) << "the third frame is held until the queue closes";

  q->Close();
  auto last = h.nextFrame();
  ASSERT_TRUE(last);
  const Sent s = parse(*last);
  EXPECT_EQ(s.seq, 2);
  EXPECT_TRUE(s.final);
  EXPECT_EQ(s.payload, std::vector<uint8_t>(38, 3));
  EXPECT_FALSE(h.nextFrame(100ms));
  EXPECT_EQ(h.codec->log->waitCalls(4),
            (std::vector<std::string>{"encode 1 480 40", "encode 2 480 40", "encode 3 480 40", "reset"}));
}

TEST(VoiceOutgoing, ShortTransmissions) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  // One frame: sequence 0, carrying the terminator.
  auto one = h.client->AudioOutgoing();
  ASSERT_TRUE(one->Send(frame(5)));
  one->Close();
  auto f = h.nextFrame();
  ASSERT_TRUE(f);
  const Sent s = parse(*f);
  EXPECT_EQ(s.seq, 0);
  EXPECT_TRUE(s.final);
  ASSERT_EQ(h.codec->log->waitCalls(2).size(), 2u);

  // None: nothing at all, not even a reset.
  auto none = h.client->AudioOutgoing();
  none->Close();
  EXPECT_FALSE(h.nextFrame(150ms));
  EXPECT_EQ(h.codec->log->snapshot(), (std::vector<std::string>{"encode 5 480 40", "reset"}));
}

TEST(VoiceOutgoing, SequencesRestartWithEveryTransmission) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  for (int t = 0; t < 2; ++t) {
    auto q = h.client->AudioOutgoing();
    ASSERT_TRUE(q->Send(frame(1)));
    ASSERT_TRUE(q->Send(frame(2)));
    q->Close();
    for (int i = 0; i < 2; ++i) {
      auto f = h.nextFrame();
      ASSERT_TRUE(f);
      const Sent s = parse(*f);
      EXPECT_EQ(s.seq, i);
      EXPECT_EQ(s.final, i == 1);
    }
  }
  auto log = h.codec->log->waitCalls(6);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2], "reset");
  EXPECT_EQ(log[5], "reset");
}

TEST(VoiceOutgoing, SequenceWrapsBeforeTheNineByteForm) {
  EXPECT_EQ(nextAudioSequence(0), 1);
  EXPECT_EQ(nextAudioSequence(0x7FFFFFFD), 0x7FFFFFFE);
  EXPECT_EQ(nextAudioSequence(0x7FFFFFFE), 0);
}

TEST(VoiceOutgoing, AFrameThatFailsToEncodeIsLostAndTheSequenceGoesOn) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  auto q = h.client->AudioOutgoing();
  for (int16_t m : {1, FakeEncoder::failSample, 3, FakeEncoder::failSample}) ASSERT_TRUE(q->Send(frame(m)));
  q->Close();
  auto a = h.nextFrame();
  auto b = h.nextFrame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(parse(*a).seq, 0);
  EXPECT_EQ(parse(*a).payload.at(0), 1);
  EXPECT_EQ(parse(*b).seq, 2);
  EXPECT_FALSE(parse(*b).final);
  EXPECT_FALSE(h.nextFrame(150ms));
  // The failed last frame still resets the encoder for the next transmission.
  auto log = h.codec->log->waitCalls(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back(), "reset");
}

TEST(VoiceOutgoing, NothingIsSentBeforeACodecIsNegotiated) {
  VoiceHarness h;
  auto q = h.client->AudioOutgoing();
  EXPECT_TRUE(q->Send(frame(1)));
  EXPECT_TRUE(q->Send(frame(2)));
  q->Close();
  EXPECT_FALSE(h.nextFrame(150ms));
  EXPECT_TRUE(h.codec->log->snapshot().empty());
  EXPECT_TRUE(writeAudio(frame(1), *h.client, 0, true));
}

TEST(VoiceOutgoing, BudgetAndTargetComeFromTheClient) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  h.config->AudioDataBytes.store(33);
  ASSERT_TRUE(writeAudio(frame(1), *h.client, 4, false));
  // A budget the length field cannot carry is cut to the largest it can.
  h.config->AudioDataBytes.store(1'000'000);
  ASSERT_TRUE(writeAudio(frame(2), *h.client, 5, false));
  h.config->AudioDataBytes.store(40);

  auto target = std::make_shared<VoiceTarget>();
  target->ID = 3;
  h.client->SetVoiceTarget(target);
  ASSERT_TRUE(writeAudio(frame(3), *h.client, 6, false));
  target = std::make_shared<VoiceTarget>();
  target->ID = 40;  // would spill into the codec bits
  h.client->SetVoiceTarget(target);
  auto bad = writeAudio(frame(4), *h.client, 7, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error() == ErrVoiceTargetRange);

  auto a = h.nextFrame(), b = h.nextFrame(), c = h.nextFrame();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(parse(*a).header, 0x80);
  EXPECT_EQ(parse(*c).header, 0x83);
  EXPECT_EQ(parse(*c).seq, 6);
  EXPECT_FALSE(h.nextFrame(100ms));
  EXPECT_EQ(h.codec->log->waitCalls(5),
            (std::vector<std::string>{"encode 1 480 33", "encode 2 480 8191", "encode 3 480 40",
                                      "encode 4 480 40", "reset"}));
}

TEST(VoiceOutgoing, AnEncoderReplacedMidFrameLivesUntilTheFrameIsDone) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  auto log = h.codec->log;
  log->gate = std::make_shared<Latch>();
  log->entered = std::make_shared<Latch>();
  auto q = h.client->AudioOutgoing();
  ASSERT_TRUE(q->Send(frame(1)));
  ASSERT_TRUE(q->Send(frame(2)));  // frame 1 is now being encoded
  log->entered->Wait();
  // The server announces the codec again: the read task swaps the encoder.
  ASSERT_TRUE(h.negotiate());
  EXPECT_EQ(log->encodersMade.load(), 2);
  EXPECT_EQ(log->encodersAlive.load(), 2) << "the encoder in use must not be freed";
  log->gate->Close();
  auto f = h.nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(parse(*f).seq, 0);
  q->Close();
  ASSERT_TRUE(h.nextFrame());
  EXPECT_EQ(log->encodersAlive.load(), 1);
}

TEST(VoiceOutgoing, ANewTransmissionWaitsForThePreviousOnesLastFrame) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  auto log = h.codec->log;
  log->gate = std::make_shared<Latch>();
  log->entered = std::make_shared<Latch>();
  // A release: the last frame of the first transmission is being encoded
  // (and held there, as by a slow connection).
  auto first = h.client->AudioOutgoing();
  ASSERT_TRUE(first->Send(frame(1)));
  first->Close();
  log->entered->Wait();
  // A quick press: the second transmission's frames arrive meanwhile.
  auto second = h.client->AudioOutgoing();
  std::jthread producer([&] {
    for (int16_t m : {10, 11}) (void)second->Send(frame(m));
    second->Close();
  });
  auto has = [&](const std::string& call) {
    auto calls = log->snapshot();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  // Give a second encoder task the time to start on the shared state.
  for (int i = 0; i < 30 && !has("encode 10 480 40"); ++i) std::this_thread::sleep_for(10ms);
  log->gate->Close();
  producer.join();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.nextFrame());
  const auto calls = log->waitCalls(5);
  // One transmission after the other: its frame, its reset, then the next.
  const std::vector<std::string> want = {"encode 1 480 40", "reset", "encode 10 480 40", "encode 11 480 40",
                                         "reset"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min(calls.size(), want.size())),
            want);
}

// The server drops a muted user's voice, the end of a transmission too: a
// mute (or deafen) right after a release leaves once the last frame has, so
// the others do not hear the speaker talk on. One still open does not hold
// the mute back.
TEST(VoiceOutgoing, AMuteRightAfterAReleaseFollowsItsLastFrame) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  ASSERT_TRUE(h.addUser(5));
  const UserPtr me = h.client->Users.at(5);
  auto log = h.codec->log;
  for (const bool deafen : {false, true}) {
    SCOPED_TRACE(deafen);
    log->gate = std::make_shared<Latch>();
    log->entered = std::make_shared<Latch>();
    auto q = h.client->AudioOutgoing();
    ASSERT_TRUE(q->Send(frame(1)));
    q->Close();
    log->entered->Wait();  // the last frame is being encoded, held there
    std::jthread slow([&] {
      std::this_thread::sleep_for(50ms);
      log->gate->Close();
    });
    if (deafen)
      me->SetSelfDeafened(true);
    else
      me->SetSelfMuted(true);
    auto last = h.nextFrame();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->type, MsgUDPTunnel);
    EXPECT_TRUE(parse(*last).final);
    auto state = h.nextFrame();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, MsgUserState);
  }

  log->gate.reset();
  log->entered.reset();
  auto open = h.client->AudioOutgoing();
  ASSERT_TRUE(open->Send(frame(2)));
  me->SetSelfMuted(true);
  auto state = h.nextFrame();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->type, MsgUserState);
  open->Close();
}

TEST(VoiceOutgoing, FrameSizeFollowsTheInterval) {
  struct Case {
    std::chrono::nanoseconds interval;
    int samples;
  };
  const Case cases[] = {{10ms, 480}, {20ms, 960}, {15ms, 480}, {9ms, 0}, {0ms, 0}, {60ms, 2880}};
  Config c;
  for (const auto& k : cases) {
    c.AudioInterval = k.interval;
    EXPECT_EQ(c.AudioFrameSize(), k.samples) << k.interval.count();
  }
}

TEST(CodecRegistry, SlotsHoldWhatWasLastRegistered) {
  auto first = std::make_shared<voicetest::FakeCodec>();
  auto second = std::make_shared<voicetest::FakeCodec>();
  RegisterAudioCodec(7, first);
  RegisterAudioCodec(0, second);
  EXPECT_EQ(getAudioCodec(7), first);
  EXPECT_EQ(getAudioCodec(0), second);
  RegisterAudioCodec(7, second);
  EXPECT_EQ(getAudioCodec(7), second);
  for (int id : {0, 7}) RegisterAudioCodec(id, nullptr);
  for (int id = 0; id < 8; ++id) EXPECT_EQ(getAudioCodec(id), nullptr) << id;
}

TEST(CodecRegistryDeathTest, AnIDOutsideTheEightSlotsStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RegisterAudioCodec(8, nullptr), "id out of range");
  EXPECT_DEATH(RegisterAudioCodec(-1, nullptr), "id out of range");
  EXPECT_DEATH((void)getAudioCodec(8), "id out of range");
}

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(VoiceOutgoing, FinishedEncoderTasksDoNotPileUp) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  const size_t before = threadCount();
  ASSERT_GT(before, 0u);
  for (int t = 0; t < 40; ++t) {
    auto q = h.client->AudioOutgoing();
    ASSERT_TRUE(q->Send(frame(1)));
    q->Close();
    ASSERT_TRUE(h.nextFrame());
  }
  // Finished tasks are joined when the next transmission starts. The last
  // one, and the one before it if it had not quite ended by then, may still
  // be on their way out; a pile-up would leave all forty.
  EXPECT_LE(threadCount(), before + 2);
}

TEST(VoiceOutgoing, AClientGoingAwayEndsItsTransmission) {
  VoiceHarness h;
  ASSERT_TRUE(h.negotiate());
  auto q = h.client->AudioOutgoing();
  ASSERT_TRUE(q->Send(frame(1)));
  h.client->Conn->Close();
  h.client.reset();  // joins the encoder task
  // The capture side is not left waiting for a taker that is gone.
  EXPECT_FALSE(q->Send(frame(2)));
}

}  // namespace
}  // namespace quorle
