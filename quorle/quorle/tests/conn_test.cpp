/*
 * Exercises Conn, which reads and writes frames of a six-byte header and a payload over a Stream.
 * The reading tests feed it fixed bytes or one end of a MemoryPipe and check frame boundaries, the
 * size limit, the deadline and the error at the end of a stream. The writing tests send through
 * one Conn and read back through a second, some with threads competing for the write lock.
 */
#include "quorle/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

#include "Mumble.pb.h"
#include "quorle/internal/handlers.h"
#include "testing/memstream.h"

namespace quorle {
namespace {

// Builds the header in network byte order: two bytes of type, then four of payload length.
// header(7, 10485761) gives 00 07 00 A0 00 01.
std::vector<uint8_t> header(uint16_t type, uint32_t len) {
  return {uint8_t(type >> 8), uint8_t(type),     uint8_t(len >> 24),
          uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
}

TEST(Conn, SizeLimit) {
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {{10485760, true}, {10485761, false}, {0xFFFFFFFFu, false}, {0, true}};
  for (const auto& tc : cases) {
    auto bytes = header(7, tc.length);
    // A refused length gets no payload bytes, so ErrPacketTooLarge must come from the header
    // alone; a reader that first tried to fetch the payload would meet the end of the stream
    // instead.
    if (tc.accepted) bytes.resize(bytes.size() + tc.length, 0xAB);
    Conn c(BytesStream(bytes));
    auto p = c.ReadPacket();
    ASSERT_EQ(p.has_value(), tc.accepted) << tc.length;
    if (tc.accepted) {
      EXPECT_EQ(p->type, 7);
      EXPECT_EQ(p->data.size(), tc.length);
    } else {
      EXPECT_TRUE(p.error() == ErrPacketTooLarge);
      EXPECT_EQ(p.error().Message(), "quorle: packet larger than maximum allowed size");
    }
  }
}

// An empty payload is a valid frame, so ReadPacket succeeds and the failure comes later, from
// decodeMessage, because channel_id is required.
TEST(Conn, ZeroLengthChannelRemoveFailsRequiredCheck) {
  Conn c(BytesStream(header(6, 0)));
  auto p = c.ReadPacket();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->data.empty());
  std::atomic<uint64_t> dropped{0};
  auto m = decodeMessage<MumbleProto::ChannelRemove>(p->data, dropped);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error() == errIncompleteProtobuf);
}

// The first header arrives as 2 + 4 bytes with a pause between, and ReadPacket must join them. The
// stream then closes after 3 of the next 6 header bytes, which is reported as ErrEndOfStream.
TEST(Conn, HeaderInPiecesAndCutHeader) {
  auto [a, b] = MemoryPipe();
  Conn reader(std::move(b));
  auto h = header(3, 2);
  std::thread w([&, &a = a] {
    (void)a->Write(std::span(h).subspan(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)a->Write(std::span(h).subspan(2));
    const uint8_t payload[2] = {1, 2};
    (void)a->Write(payload);
    (void)a->Write(std::span(h).subspan(0, 3));
    a->Close();
  });
  auto p = reader.ReadPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, 3);
  EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), (std::vector<uint8_t>{1, 2}));
  auto cut = reader.ReadPacket();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error() == ErrEndOfStream);
  w.join();
}

// Fixed bytes handed out the way a network may: the stream is cut into
// pieces of one size, and a read returns at most the rest of the current
// piece, however much the reader asks for. So every frame boundary, header
// byte and payload byte falls at every offset within a piece in turn.
class PiecesStream final : public Stream {
 public:
  PiecesStream(std::vector<uint8_t> bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= bytes_.size()) return Fail(ErrEndOfStream);
    // End of the piece that holds pos_, cut to the end of the data. With piece_ 4 and pos_ 5 it is
    // (5 / 4 + 1) * 4 = 8, so this read gives at most 3 bytes. piece_ must not be zero.
    const size_t pieceEnd = std::min(bytes_.size(), (pos_ / piece_ + 1) * piece_);
    const size_t n = std::min(buf.size(), pieceEnd - pos_);
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    ++reads;
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return Fail(ErrConnClosed); }
  void Close() override {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  size_t reads = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Frame {
  uint16_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

// A file that cannot be opened yields an empty vector instead of an error, so the caller has to
// check the size.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sessions that a real server sent, read whole and read in pieces of every
// size from 1 to 70 bytes: the same frames each time, and the end of the
// stream after the last.
TEST(Conn, RecordedSessionsReadTheSameAtEverySplit) {
  struct Recording {
    const char* name;
    size_t types;  // how many kinds of frame it holds at least
  };
  for (const Recording r : {Recording{"session.bin", 6}, Recording{"session-rejected.bin", 2}}) {
    SCOPED_TRACE(r.name);
    const auto bytes = readFile(std::string(TOLVAN_SESSION_CORPUS) + "/" + r.name);
    ASSERT_GT(bytes.size(), 100u) << "recording missing";
    // What the recording holds, walked header by header.
    std::vector<Frame> expected;
    // The headers are decoded here without Conn, so the expectation does not depend on the code
    // under test. Bytes 00 03 00 00 00 02 give type 3 and len 2, and at moves on by 8. The
    // assertions keep a cut-off recording from being read past its end.
    for (size_t at = 0; at < bytes.size();) {
      ASSERT_LE(at + 6, bytes.size());
      const uint16_t type = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
      const size_t len = size_t{bytes[at + 2]} << 24 | size_t{bytes[at + 3]} << 16 |
                         size_t{bytes[at + 4]} << 8 | size_t{bytes[at + 5]};
      ASSERT_LE(at + 6 + len, bytes.size());
      expected.push_back(
          Frame{type, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at + 6),
                                           bytes.begin() + static_cast<ptrdiff_t>(at + 6 + len))});
      at += 6 + len;
    }
    std::set<uint16_t> types;
    for (const auto& f : expected) types.insert(f.type);
    ASSERT_GE(types.size(), r.types);

    for (size_t piece = 1; piece <= 70; ++piece) {
      SCOPED_TRACE(piece);
      auto stream = std::make_unique<PiecesStream>(bytes, piece);
      // Moving the unique_ptr leaves the object where it is, so raw still reaches the read count
      // once conn has taken the stream.
      PiecesStream& raw = *stream;
      Conn conn(std::move(stream));
      // Each payload is copied into its Frame, since the next ReadPacket may overwrite the buffer
      // that data points into.
      std::vector<Frame> got;
      Result<Conn::Packet> p;
      while ((p = conn.ReadPacket())) got.push_back(Frame{p->type, {p->data.begin(), p->data.end()}});
      EXPECT_TRUE(p.error() == ErrEndOfStream) << p.error().Message();
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
      // Really read in pieces: at least one read per piece.
      EXPECT_GE(raw.reads, (bytes.size() + piece - 1) / piece);
    }
  }
}

TEST(Conn, DeadlineCoversWholeFrame) {
  auto [a, b] = MemoryPipe();
  Conn reader(std::move(b));
  // The writing end stays open, so the wait for the 4 payload bytes ends through this deadline and
  // not through the end of the stream.
  reader.Timeout = std::chrono::milliseconds(50);
  auto h = header(3, 4);
  ASSERT_TRUE(a->Write(h));  // the header arrives, the payload never does
  auto p = reader.ReadPacket();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error() == ErrDeadline);
}

TEST(Conn, BufferIsReusedAndGrowsExactly) {
  std::vector<uint8_t> bytes;
  for (uint32_t len : {100u, 10u, 300u}) {
    auto h = header(3, len);
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.resize(bytes.size() + len, 1);
  }
  Conn c(BytesStream(bytes));
  auto p1 = c.ReadPacket();
  ASSERT_TRUE(p1);
  const uint8_t* first = p1->data.data();
  auto p2 = c.ReadPacket();
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->data.data(), first);  // no new buffer for a smaller frame
  auto p3 = c.ReadPacket();
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->data.size(), 300u);
}

TEST(Conn, WriteProtoTypesAndErrors) {
  auto [a, b] = MemoryPipe();
  Conn w(std::move(a));
  Conn r(std::move(b));

  MumbleProto::UDPTunnel tunnel;
  tunnel.set_packet("x");
  auto res = w.WriteProto(tunnel);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "quorle: unknown message type");

  MumbleProto::ChannelRemove incomplete;  // required channel_id unset
  EXPECT_FALSE(w.WriteProto(incomplete));

  MumbleProto::Ping empty;
  ASSERT_TRUE(w.WriteProto(empty));
  MumbleProto::SuggestConfig sc;
  sc.set_push_to_talk(false);
  ASSERT_TRUE(w.WriteProto(sc));

  auto p = r.ReadPacket();  // nothing of the failed writes reached the stream
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, MsgPing);
  EXPECT_EQ(p->data.size(), 0u);
  p = r.ReadPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, MsgSuggestConfig);
  MumbleProto::SuggestConfig back;
  ASSERT_TRUE(back.ParseFromArray(p->data.data(), int(p->data.size())));
  // The field tracks presence, so a value explicitly set to false is still sent and found again
  // after parsing.
  EXPECT_TRUE(back.has_push_to_talk());
}

TEST(Conn, ConcurrentWritersNeverInterleave) {
  auto [a, b] = MemoryPipe();
  Conn w(std::move(a));
  Conn r(std::move(b));
  constexpr int kPerThread = 200;
  // The type fixes both size and fill, 1003 bytes of 0x11 for type 3 and 1011 of 0x22 for type 11,
  // so bytes from the other writer would show up as a wrong fill or a broken frame.
  auto writer = [&](uint16_t type, uint8_t fill) {
    std::vector<uint8_t> payload(1000 + type, fill);
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(w.WritePacket(type, payload));
  };
  std::thread t1(writer, 3, 0x11), t2(writer, 11, 0x22);
  int seen = 0;
  for (; seen < 2 * kPerThread; ++seen) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->type == 3 || p->type == 11);
    const uint8_t fill = p->type == 3 ? 0x11 : 0x22;
    ASSERT_EQ(p->data.size(), 1000u + p->type);
    for (uint8_t byte : p->data) ASSERT_EQ(byte, fill);
  }
  t1.join();
  t2.join();
}

TEST(Conn, AFrameWrittenInPiecesUnderTheWriteLockIsNeverSplit) {
  auto [a, b] = MemoryPipe();
  Conn w(std::move(a));
  Conn r(std::move(b));
  w.Lock();
  bool tried = true;
  std::thread([&] { tried = w.TryLock(); }).join();
  EXPECT_FALSE(tried) << "the lock is held";
  std::atomic<bool> written{false};
  std::thread other([&] {
    const std::vector<uint8_t> payload(50, 0x22);
    EXPECT_TRUE(w.WritePacket(11, payload));
    written = true;
  });
  const std::vector<uint8_t> hdr = header(3, 40);
  const std::vector<uint8_t> body(40, 0x11);
  // Write sends raw bytes under the lock this thread already holds, while WritePacket waits for
  // the lock itself. All three pieces of the frame therefore have to go out before Unlock.
  ASSERT_TRUE(w.Write(hdr));
  // Give the other writer every chance to get in between the pieces.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written);
  ASSERT_TRUE(w.Write(std::span(body).first(15)));
  ASSERT_TRUE(w.Write(std::span(body).subspan(15)));
  w.Unlock();
  // The locked frame comes first and whole, its 15 + 25 bytes read as one payload of 40, and the
  // waiting writer's frame follows.
  for (auto [type, fill, size] : {std::tuple{3, 0x11, 40}, std::tuple{11, 0x22, 50}}) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, type);
    EXPECT_EQ(p->data.size(), size_t(size));
    EXPECT_TRUE(std::ranges::all_of(p->data, [&](uint8_t byte) { return byte == fill; }));
  }
  other.join();
  // After the join, this succeeds only if WritePacket gave back the lock it took.
  EXPECT_TRUE(w.TryLock());
  w.Unlock();
}

TEST(Conn, CloseFailsPendingRead) {
  auto [a, b] = MemoryPipe();
  Conn r(std::move(b));
  // The pause gives ReadPacket time to block first. Since a stays open, the read is not failed by
  // the other side hanging up.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.Close();
  });
  EXPECT_FALSE(r.ReadPacket());
  t.join();
}

}  // namespace
}  // namespace quorle
