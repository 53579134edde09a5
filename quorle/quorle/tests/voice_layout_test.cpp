// The voice packet as written on the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

#include "quorle/conn.h"
#include "quorle/varint/varint.h"
#include "testing/memstream.h"
#include "voice_fakes.h"

namespace quorle {
namespace {

using Bytes = std::vector<uint8_t>;

// Two connections joined in memory, so that what the client writes can be read back from the
// server end as a packet type and its raw bytes.
struct Pipe {
  std::unique_ptr<Conn> client, server;
  Pipe() {
    auto [a, b] = MemoryPipe();
    client = NewConn(std::move(a));
    server = NewConn(std::move(b));
  }
  // The limit is set before the read, so a test that expects silence can ask for a short wait. The
  // bytes are copied out because the packet is gone once this returns.
  std::optional<std::pair<uint16_t, Bytes>> read(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    server->Timeout = limit;
    auto p = server->ReadPacket();
    if (!p) return std::nullopt;
    return std::pair{p->type, Bytes(p->data.begin(), p->data.end())};
  }
};

// Shifting the bits out low byte first gives the same order on any host: 1.5f is 0x3FC00000 and
// becomes 00 00 C0 3F.
Bytes floatLE(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

TEST(VoiceLayout, WriteAudioFrames) {
  struct Case {
    std::string name;
    uint8_t target;
    int64_t seq;
    bool final;
    size_t payload;
    std::optional<float> x, y, z;
    Bytes header;  // voice header before the payload
    bool position;
  };
  // The first header byte is the codec, 4, in the top three bits and the target in the low five: 4
  // << 5 | 3 is 0x83. Two varints follow, the sequence and the length. 300 is 0x012C and takes the
  // two-byte form 0x81 0x2C. The last frame adds 0x2000 to its length, so 38 becomes 0x2026,
  // written 0xA0 0x26.
  const Case cases[] = {
      {"38 bytes, sequence 5", 0, 5, false, 38, {}, {}, {}, {0x80, 0x05, 0x26}, false},
      {"last of a transmission", 0, 5, true, 38, {}, {}, {}, {0x80, 0x05, 0xA0, 0x26}, false},
      {"target 3", 3, 0, false, 1, {}, {}, {}, {0x83, 0x00, 0x01}, false},
      {"target 31", 31, 0, false, 1, {}, {}, {}, {0x9F, 0x00, 0x01}, false},
      {"empty payload", 0, 0, false, 0, {}, {}, {}, {0x80, 0x00, 0x00}, false},
      {"two-byte sequence", 0, 300, false, 2, {}, {}, {}, {0x80, 0x81, 0x2C, 0x02}, false},
      {"last sequence before the wrap",
       0,
       0x7FFFFFFE,
       false,
       3,
       {},
       {},
       {},
       {0x80, 0xF0, 0x7F, 0xFF, 0xFF, 0xFE, 0x03},
       false},
      {"two-byte length", 0, 1, false, 200, {}, {}, {}, {0x80, 0x01, 0x80, 0xC8}, false},
      {"largest payload, last", 0, 1, true, 0x1FFF, {}, {}, {}, {0x80, 0x01, 0xBF, 0xFF}, false},
      {"positioned", 0, 7, false, 4, 1.5f, -2.0f, 0.25f, {0x80, 0x07, 0x04}, true},
      {"half a position is none", 0, 7, false, 4, 1.5f, {}, 0.25f, {0x80, 0x07, 0x04}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    Bytes payload(c.payload);
    // The bytes run 1, 8, 15 and so on, so a shifted or reordered payload does not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(p.client->WriteAudio(4, c.target, c.seq, c.final, payload, c.x, c.y, c.z));
    auto got = p.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, MsgUDPTunnel);
    Bytes want = c.header;
    want.insert(want.end(), payload.begin(), payload.end());
    // The position has no length of its own: it is the twelve bytes left over after the payload.
    if (c.position) {
      for (float v : {*c.x, *c.y, *c.z}) {
        auto b = floatLE(v);
        want.insert(want.end(), b.begin(), b.end());
      }
    }
    EXPECT_EQ(got->second, want);
  }
}

TEST(VoiceLayout, UnencodableFramesWriteNothing) {
  Pipe p;
  const Bytes small(10, 1);
  const Bytes huge(0x2000, 1);  // its size would collide with the terminator bit
  auto minSeq = p.client->WriteAudio(4, 0, std::numeric_limits<int64_t>::min(), false, small);
  ASSERT_FALSE(minSeq);
  EXPECT_TRUE(minSeq.error() == ErrVarintRange);
  auto tooLong = p.client->WriteAudio(4, 0, 0, true, huge);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error() == ErrVarintRange);
  // The next frame read is the next good one: nothing of the two went out.
  ASSERT_TRUE(p.client->WriteAudio(4, 0, 9, false, small));
  auto got = p.read();
  ASSERT_TRUE(got);
  // Header, sequence and length take one byte each here, since 9 and 10 both fit the one-byte
  // varint.
  EXPECT_EQ(got->second.size(), 3 + small.size());
  EXPECT_EQ(got->second[1], 9);
}

TEST(VoiceLayout, WriteFailureIsReported) {
  Pipe p;
  p.server->Close();
  auto r = p.client->WriteAudio(4, 0, 0, false, Bytes(5, 0));
  EXPECT_FALSE(r);
}

// Writers 0 and 1 send voice, writer 2 sends pings, and each fills its data with its own number.
// Bytes of one frame inside another would therefore show up as a wrong value or size.
TEST(VoiceLayout, VoiceAndControlFramesNeverInterleave) {
  Pipe p;
  constexpr int perWriter = 300;
  // Declared after the pipe, so the threads are joined before the connection they write to is
  // destroyed, also when an assertion returns early.
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        Bytes data(static_cast<size_t>(20 + i % 50), static_cast<uint8_t>(w));
        if (w == 2) {
          (void)p.client->WritePacket(MsgPing, data);
        } else {
          (void)p.client->WriteAudio(4, static_cast<uint8_t>(w), i, false, data, 1.0f, 2.0f, 3.0f);
        }
      }
    });
  }
  int seen[3] = {0, 0, 0};
  for (int n = 0; n < 3 * perWriter; ++n) {
    auto got = p.read();
    ASSERT_TRUE(got) << "frame " << n;
    const Bytes& b = got->second;
    if (got->first == MsgPing) {
      for (uint8_t x : b) ASSERT_EQ(x, 2);
      ++seen[2];
      continue;
    }
    ASSERT_EQ(got->first, MsgUDPTunnel);
    const int w = b[0] & 0x1F;
    ASSERT_LT(w, 2);
    // header, sequence, length, payload of w's bytes, 12 position bytes
    auto [seq, sn] = varint::Decode(std::span(b).subspan(1));
    auto [len, ln] = varint::Decode(std::span(b).subspan(1 + sn));
    // Frames of different writers may come in any order, but those of one writer must keep theirs,
    // so the count seen so far is the next sequence.
    ASSERT_EQ(seq, seen[w]);
    ASSERT_EQ(b.size(), 1 + sn + ln + static_cast<size_t>(len) + 12);
    for (size_t i = 0; i < static_cast<size_t>(len); ++i) ASSERT_EQ(b[1 + sn + ln + i], w);
    ++seen[w];
  }
  EXPECT_EQ(seen[0], perWriter);
  EXPECT_EQ(seen[1], perWriter);
  EXPECT_EQ(seen[2], perWriter);
}

}  // namespace
}  // namespace quorle
