// The jitter buffer fed by a scripted sender over the in-memory connection:
// packets reordered, duplicated, dropped and late, and what plays in each
// round of the consumer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorle/internal/handlers.h"
#include "quorle/jitter.h"
#include "quorle/varint/varint.h"
#include "voice_fakes.h"

namespace quorle {
namespace {

using voicetest::VoiceHarness;
using namespace std::chrono_literals;

// Cases fill this by position, so {1, false, true} is frame 1 without redundancy and marked as the
// last of its transmission.
struct Sent {
  int64_t seq;
  bool redundancy = false;
  bool terminator = false;
  uint8_t content = 0;  // tells a new transmission's frame from a duplicate
};

// The first varint is the session, the same 1 that the test adds as a user. The third holds the
// payload length, 2 for the two bytes pushed at the end, with 0x2000 set on a terminator. Changing
// the payload size means changing that 2 as well.
std::vector<uint8_t> voicePacket(const Sent& p) {
  std::vector<uint8_t> b{0x80};
  uint8_t buf[10];
  for (int64_t v : {int64_t{1}, p.seq, int64_t{2} | (p.terminator ? 0x2000 : 0)}) {
    const size_t n = varint::Encode(buf, v);
    b.insert(b.end(), buf, buf + n);
  }
  // Sequence 0 with content 9 gives byte 9 where a plain frame 0 gives 0, so the two packets share
  // a number but not their bytes. With content left at 0 a repeat is identical.
  b.push_back(static_cast<uint8_t>(p.seq + p.content));
  b.push_back(p.redundancy ? 0xFE : 0x00);
  return b;
}

struct Round {
  std::vector<Sent> arrive;
  // Applies to the first request of the round only, not to those that follow it.
  bool starving = false;
};

struct Case {
  std::string name;
  std::vector<Round> rounds;
  // What played in each round: P<seq> its own frame, R<seq> the missing
  // frame rebuilt from packet seq, C concealed; rounds joined by " | ".
  std::string trace;
  JitterCounts counts;
  // Expected once all rounds have run. The default fits the cases in which no packet came late;
  // the two with a late packet end at 2.
  int delay = 1;
};

std::string countsText(const JitterCounts& c) {
  return fmt::format("played {} redundant {} concealed {} skipped {} late {} duplicates {} restarts {}",
                     c.Played, c.Redundant, c.Concealed, c.Skipped, c.Late, c.Duplicates, c.Restarts);
}

// JitterCounts is filled by position, so these parameters must keep its field order. They share
// one type, and a swapped pair would still compile.
JitterCounts counts(uint64_t played, uint64_t redundant, uint64_t concealed, uint64_t skipped, uint64_t late,
                    uint64_t duplicates, uint64_t restarts = 0) {
  return JitterCounts{played, redundant, concealed, skipped, late, duplicates, restarts};
}

// Frame 0, then rounds of nothing, then one more packet.
std::vector<Round> quietThen(int quiet, Sent last) {
  std::vector<Round> r{Round{{Sent{0}}}};
  // The resize appends empty rounds: with quiet 5, frame 0 is in round 0, rounds 1 to 5 bring
  // nothing and the last packet comes in round 6.
  r.resize(static_cast<size_t>(quiet) + 1);
  r.push_back(Round{{last}});
  return r;
}

// Gives one separator for each silent round. The separator in front of the round after them is
// left to the caller, hence the extra " | " in the expected traces.
std::string quietRounds(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += " | ";
  return t;
}

TEST(JitterBuffer, ScriptedSenderOverTheConnection) {
  // With a delay of 1, take the concealed loss: frame 2 arrives in round 2 and is held because
  // frame 1 is missing. In round 3 frame 1 is given up as C, then P2 and P3 follow at once. In the
  // long gap, 10 comes where 1 was due, so 9 frames count as skipped and none as concealed.
  const Case cases[] = {
      {"in order", {{{{0}}}, {{{1}}}, {{{2}}}, {{{3}}}}, "P0 | P1 | P2 | P3", counts(4, 0, 0, 0, 0, 0)},
      {"a swapped pair waits a round for the first",
       {{{{0}}}, {{{2}}}, {{{1}}}, {{{3}}}},
       "P0 |  | P1 P2 | P3",
       counts(4, 0, 0, 0, 0, 0)},
      {"reordered within one arrival",
       {{{{0}}}, {{{3}, {1}, {2}}}, {{{4}}}},
       "P0 | P1 P2 P3 | P4",
       counts(5, 0, 0, 0, 0, 0)},
      {"duplicates held or played are dropped",
       {{{{0}}}, {{{2}, {2}}}, {{{1}, {0}}}, {{{3}, {1}}}},
       "P0 |  | P1 P2 | P3",
       counts(4, 0, 0, 0, 0, 3)},
      {"a lost frame is concealed once the next has waited its round",
       {{{{0}}}, {}, {{{2}}}, {{{3}}}},
       "P0 |  |  | C P2 P3",
       counts(3, 0, 1, 0, 0, 0)},
      {"a lost frame comes back from the next packet's redundancy",
       {{{{0}}}, {}, {{{2, true}}}, {{{3, true}}}},
       "P0 |  |  | R2 P2 P3",
       counts(3, 1, 0, 0, 0, 0)},
      {"redundancy rebuilds only the frame just before it",
       {{{{0}}}, {{{3, true}}}, {{{4, true}}}},
       "P0 |  | C R3 P3 P4",
       counts(3, 1, 1, 0, 0, 0)},
      {"a packet after its frame was given up is late and the wait grows",
       {{{{0}}}, {{{2}}}, {{{3}}}, {{{1}}}, {{{4}}}},
       "P0 |  | C P2 P3 |  | P4",
       counts(4, 0, 1, 0, 1, 0),
       2},
      {"a starving consumer fills the gap at once",
       {{{{0}}}, {{{2}}, true}, {{{3}}}},
       "P0 | C P2 | P3",
       counts(3, 0, 1, 0, 0, 0)},
      {"running dry waits for the late frame, which then plays",
       {{{{0}}}, {{}, true}, {{}, true}, {{{1}}}},
       "P0 |  |  | P1",
       counts(2, 0, 0, 0, 0, 0)},
      {"a transmission whose end never came is over once nothing came for a while",
       quietThen(JitterBuffer::kIdleEnd + 1, {0, false, false, 9}),
       "P0" + quietRounds(JitterBuffer::kIdleEnd + 1) + " | P0", counts(2, 0, 0, 0, 0, 0)},
      {"before that, a frame numbered as one played is late", quietThen(5, {0, false, false, 9}),
       "P0" + quietRounds(5) + " | ", counts(1, 0, 0, 0, 1, 0), 2},
      {"after the last frame a new transmission starts at 0; its duplicate is not one",
       {{{{0}}}, {{{1, false, true}}}, {{{1, false, true}, {0, false, false, 5}}}, {{{1, false, false, 5}}}},
       "P0 | P1 | P0 | P1",
       counts(4, 0, 0, 0, 0, 1)},
      {"a transmission that begins as the last one did is no duplicate once the last is well over",
       [] {
         // The terminator flag is part of the packet's bytes, so it has to be set on both packets
         // for them to stay identical.
         auto r = quietThen(JitterBuffer::kDuplicateWindow + 1, {0});
         // The same bytes both times.
         r.front().arrive[0].terminator = true;
         r.back().arrive[0].terminator = true;
         return r;
       }(),
       "P0" + quietRounds(JitterBuffer::kDuplicateWindow + 1) + " | P0", counts(2, 0, 0, 0, 0, 0)},
      {"a new transmission with the very bytes of the last plays whole",
       {{{{0}, {1, false, true}}}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {{{0}}}, {{{1, false, true}}}},
       "P0 P1" + quietRounds(11) + " | P0 | P1",
       counts(4, 0, 0, 0, 0, 0)},
      {"a long gap is jumped, not concealed",
       {{{{0}}}, {{{10}}}, {{{11}}}},
       "P0 |  | P10 P11",
       counts(3, 0, 0, 9, 0, 0)},
      {"a sequence far behind is a new start",
       {{{{100}}}, {{{101}}}, {{{3, false, false, 1}}}, {{{4, false, false, 1}}}},
       "P100 | P101 | P3 | P4",
       counts(4, 0, 0, 0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceHarness h;
    auto l = h.attach();
    // The test takes the packets off the queue itself, further down.
    l->setConsume(false);
    ASSERT_TRUE(h.negotiate());
    ASSERT_TRUE(h.addUser(1));
    // Being declared after h, the thread is joined before the harness is destroyed.
    std::jthread reader([&] { quorle::internal::Access::readRoutine(*h.client); });
    JitterBuffer jb;
    std::string trace;
    std::shared_ptr<AudioPacketQueue> q;
    for (size_t r = 0; r < c.rounds.size(); ++r) {
      const Round& round = c.rounds[r];
      for (const Sent& p : round.arrive) ASSERT_TRUE(h.server->WritePacket(MsgUDPTunnel, voicePacket(p)));
      // Takes exactly as many packets as were written, duplicates included, so the whole round is
      // in the buffer before anything is asked of it. The outcome then doesn't depend on the
      // timing of the reader thread.
      for (size_t k = 0; k < round.arrive.size(); ++k) {
        // The stream exists only once a first packet has arrived, so index 0 must not be read
        // before this wait. Later packets, also those of a new transmission, are expected on the
        // same queue.
        if (!q) {
          ASSERT_TRUE(l->waitFor([](auto& s) { return s.size() == 1; }));
          q = l->streams()[0].queue;
        }
        bool timedOut = false;
        // The limit turns a packet that doesn't arrive into a failure instead of a hang.
        auto p = q->RecvUntil(std::chrono::steady_clock::now() + 10s, &timedOut);
        ASSERT_TRUE(p.has_value()) << "the packet never reached the queue";
        auto d = (*p)->Codec->NewDecoder();
        // The round index is the clock for both Put and Next, so waits are counted in rounds and
        // no real time enters. Each packet counts as one frame.
        jb.Put(*p, 1, d->CarriesRedundancy((*p)->Frame), static_cast<int64_t>(r));
      }
      // Written even if the round plays nothing, which is why a silent round shows as two spaces
      // between bars.
      if (r > 0) trace += " | ";
      bool first = true;
      // Drains all that is due in this round. In the starving case the first request yields C for
      // frame 1, and the second, no longer starving, yields P2.
      while (auto due = jb.Next(static_cast<int64_t>(r), round.starving && first)) {
        if (!first) trace += " ";
        first = false;
        switch (due->kind) {
          case JitterBuffer::Kind::Play:
            trace += fmt::format("P{}", due->packet->Sequence);
            break;
          case JitterBuffer::Kind::Redundant:
            trace += fmt::format("R{}", due->packet->Sequence);
            break;
          case JitterBuffer::Kind::Conceal:
            trace += "C";
            break;
        }
      }
    }
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(countsText(jb.Counts()), countsText(c.counts));
    EXPECT_EQ(jb.Delay(), c.delay);
    // Ends the reader's loop; without it the join at the end of this iteration would not return.
    h.server->Close();
  }
}

// Bounded, whatever the sender does: a flood of frames far ahead holds no
// more than the window, and a quiet speaker's buffer gives its memory back.
TEST(JitterBuffer, HoldsNoMoreThanItsWindow) {
  JitterBuffer jb;
  auto make = [](int64_t seq) {
    auto p = std::make_shared<AudioPacket>();
    p->Sequence = seq;
    p->AudioBuffer = AudioBuffer(2, static_cast<int16_t>(seq));
    return p;
  };
  jb.Put(make(0), 1, false, 0);
  // Frame 1 never comes and Next isn't called, so nothing leaves by being played: Put alone has to
  // keep the bound, which is checked after each packet.
  for (int64_t s = 2; s < 10000; ++s) {
    jb.Put(make(s), 1, false, 0);
    ASSERT_LE(jb.Held(), JitterBuffer::kWindow);
  }
  EXPECT_GT(jb.Counts().Restarts, 0u);
  EXPECT_TRUE(jb.Release());
  EXPECT_FALSE(jb.Release()) << "nothing left to give back";
  EXPECT_EQ(jb.Held(), 0);
  EXPECT_FALSE(jb.Active());
  EXPECT_FALSE(jb.Next(1, true).has_value());
}

// A packet of several frames covers the numbers after its own: packets held
// under those numbers never play and are let go, and asking for the next
// slot ends (it once went on skipping a window at a time for ever, found by
// datagram_fuzz).
TEST(JitterBuffer, FramesCoveredByALongerPacketAreLetGo) {
  JitterBuffer jb;
  auto make = [](int64_t seq) {
    auto p = std::make_shared<AudioPacket>();
    p->Sequence = seq;
    p->AudioBuffer = AudioBuffer(2, static_cast<int16_t>(seq));
    return p;
  };
  jb.Put(make(0), 3, false, 0);  // frames 0..2
  jb.Put(make(1), 1, false, 0);
  jb.Put(make(2), 1, false, 0);
  // Put accepts packets 1 and 2 although packet 0 already covers their numbers; they go only when
  // Next hands out packet 0.
  ASSERT_EQ(jb.Held(), 3);
  auto first = jb.Next(10, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, JitterBuffer::Kind::Play);
  EXPECT_EQ(first->frames, 3);
  EXPECT_EQ(jb.Held(), 0) << "the covered packets are let go";
  // Each request is starving and one tick later than the last. The cap of 1000 makes an endless
  // run of slots fail rather than hang.
  int slots = 0;
  while (jb.Next(10 + slots, true) && slots < 1000) ++slots;
  EXPECT_EQ(slots, 0) << "nothing is left to play";
}

}  // namespace
}  // namespace quorle

namespace quorle {
namespace {

// Our voice's redundancy follows what the server says it lost of our
// datagrams between two of its reports.
TEST(ExpectedVoiceLoss, TheShareLostBetweenTwoReportsRoundedUp) {
  struct Case {
    const char* name;
    internal::CryptCounters before, after;
    // The percentage in use before the report; it comes back only when no datagram was counted in
    // between, as in the case that keeps 9.
    int current, want;
  };
  // The first count is datagrams that arrived, the second late ones, the third lost ones. From
  // {100, 0, 10, 0} to {195, 0, 15, 0} is 95 arrived and 5 lost, so 5 of 100. Near the top, 295
  // arrived and 5 lost is 1.67 percent, rounded up to 2. When counts fall, the later report is
  // taken whole: 10 of 100.
  const Case cases[] = {
      {"none lost", {100, 0, 0, 0}, {200, 0, 0, 0}, 7, 0},
      {"5 of 100", {100, 0, 10, 0}, {195, 0, 15, 0}, 0, 5},
      {"1 of 300 rounds up", {0, 0, 0, 0}, {299, 0, 1, 0}, 0, 1},
      {"all lost", {10, 0, 0, 0}, {10, 0, 50, 0}, 0, 100},
      {"late ones are not lost", {0, 0, 0, 0}, {90, 10, 0, 0}, 3, 0},
      {"no datagram between: unchanged", {40, 1, 2, 0}, {40, 1, 2, 0}, 9, 9},
      {"counts went down: from zero", {1000, 0, 500, 0}, {90, 0, 10, 0}, 0, 10},
      {"near the top of the counter", {4294967000u, 0, 0, 0}, {4294967295u, 0, 5, 0}, 0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(expectedVoiceLoss(c.before, c.after, c.current), c.want) << c.name;
}

}  // namespace
}  // namespace quorle
