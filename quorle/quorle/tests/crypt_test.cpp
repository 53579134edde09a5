// The voice datagrams' encryption: OCB2-AES128 against the published
// vectors, and the crypt state's nonce window (late, lost, replayed, wrapped).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quorle/internal/cryptstate.h"

namespace quorle::internal {
namespace {

using Bytes = std::vector<uint8_t>;

Block counting() {
  Block b;
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

Bytes countingBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(Ocb2, PublishedVectors) {
  const Block key = counting();
  const Aes128 aes(key);
  struct Case {
    size_t length;
    Bytes cipher;
    Block tag;
  };
  const Case cases[] = {
      {0,
       {},
       {0xBF, 0x31, 0x08, 0x13, 0x07, 0x73, 0xAD, 0x5E, 0xC7, 0x0E, 0xC6, 0x9E, 0x78, 0x75, 0xA7, 0xB0}},
      {40,
       {0xF7, 0x5D, 0x6B, 0xC8, 0xB4, 0xDC, 0x8D, 0x66, 0xB8, 0x36, 0xA2, 0xB0, 0x8B, 0x32,
        0xA6, 0x36, 0x9F, 0x1C, 0xD3, 0xC5, 0x22, 0x8D, 0x79, 0xFD, 0x6C, 0x26, 0x7F, 0x5F,
        0x6A, 0xA7, 0xB2, 0x31, 0xC7, 0xDF, 0xB9, 0xD5, 0x99, 0x51, 0xAE, 0x9C},
       {0x9D, 0xB0, 0xCD, 0xF8, 0x80, 0xF7, 0x3E, 0x3E, 0x10, 0xD4, 0xEB, 0x32, 0x17, 0x76, 0x66, 0x88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = countingBytes(c.length);
    Bytes out(c.length);
    Block tag{};
    Ocb2Encrypt(aes, key, plain, out, tag);
    EXPECT_EQ(out, c.cipher);
    EXPECT_EQ(tag, c.tag);
    Bytes back(c.length);
    Block tag2{};
    ASSERT_TRUE(Ocb2Decrypt(aes, key, out, back, tag2));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(tag2, c.tag);
  }
}

// Two ends of one key: what a encrypts, b decrypts, and the other way.
struct Pair {
  CryptState a, b;
  Pair() {
    const Block key = counting();
    Block n1{}, n2{};
    n1.fill(0x11);
    n2.fill(0x22);
    EXPECT_TRUE(a.SetKey(key, n1, n2));
    EXPECT_TRUE(b.SetKey(key, n2, n1));
  }
  Bytes seal(const Bytes& plain) {
    Bytes d(plain.size() + CryptState::kHeaderBytes);
    EXPECT_TRUE(a.Encrypt(plain, d));
    return d;
  }
  DatagramFault open(const Bytes& d, Bytes* plain = nullptr) {
    Bytes out(d.size() >= 4 ? d.size() - 4 : 0);
    size_t n = 0;
    const auto f = b.Decrypt(d, out, n);
    if (f == DatagramFault::None && plain) *plain = Bytes(out.begin(), out.begin() + static_cast<long>(n));
    return f;
  }
};

TEST(CryptState, EveryLengthRoundTrips) {
  Pair p;
  for (size_t len = 0; len <= CryptState::kMaxPlain; ++len) {
    Bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + len);
    Bytes got;
    ASSERT_EQ(p.open(p.seal(plain), &got), DatagramFault::None) << len;
    ASSERT_EQ(got, plain) << len;
  }
  EXPECT_EQ(p.b.Counters().good, CryptState::kMaxPlain + 1);
  EXPECT_EQ(p.b.Counters().lost, 0u);
  Bytes big(CryptState::kMaxPlain + 1);
  Bytes out(big.size() + 4);
  EXPECT_FALSE(p.a.Encrypt(big, out)) << "a packet past 1020 bytes fits no datagram";
}

TEST(CryptState, AnyFlippedBitIsRefusedAndChangesNothing) {
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1020}) {
    Pair p;
    const Bytes plain = countingBytes(len);
    const Bytes d = p.seal(plain);
    for (size_t byte = 0; byte < d.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = d;
        bad[byte] ^= static_cast<uint8_t>(1 << bit);
        ASSERT_NE(p.open(bad), DatagramFault::None) << "length " << len << " byte " << byte << " bit " << bit;
      }
    }
    Bytes got;
    ASSERT_EQ(p.open(d, &got), DatagramFault::None) << "the refusals left the state as it was";
    EXPECT_EQ(got, plain);
    EXPECT_EQ(p.b.Counters().good, 1u);
    EXPECT_EQ(p.b.Counters().lost, 0u);
  }
}

TEST(CryptState, ShortLongAndKeylessDatagramsAreRefused) {
  CryptState none;
  Bytes out(8);
  size_t n = 0;
  EXPECT_EQ(none.Decrypt(Bytes(8), out, n), DatagramFault::NoKey);
  EXPECT_FALSE(none.Encrypt(Bytes(4), out));
  Pair p;
  for (size_t len : {0, 1, 3}) EXPECT_EQ(p.open(Bytes(len)), DatagramFault::TooShort) << len;
  EXPECT_EQ(p.open(Bytes(1025)), DatagramFault::TooLong);
  EXPECT_EQ(p.b.Counters().good, 0u);
}

TEST(CryptState, LateReplayedAndStaleDatagrams) {
  Pair p;
  std::vector<Bytes> d;
  for (int i = 0; i < 80; ++i) d.push_back(p.seal(Bytes(10, static_cast<uint8_t>(i))));
  // Delivered: 0..9, then 12 (10 and 11 lost for now).
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p.open(d[i]), DatagramFault::None);
  ASSERT_EQ(p.open(d[12]), DatagramFault::None);
  EXPECT_EQ(p.b.Counters().lost, 2u);
  struct Step {
    int index;
    DatagramFault want;
    uint32_t late, lost;
  };
  const Step steps[] = {
      {11, DatagramFault::None, 1, 1},                                        // late, within the window
      {11, DatagramFault::Replay, 1, 1},  {12, DatagramFault::Window, 1, 1},  // the newest again
      {5, DatagramFault::Replay, 1, 1},                                       // accepted long ago
      {10, DatagramFault::None, 2, 0},                                        // late as well
      {10, DatagramFault::Replay, 2, 0},  {13, DatagramFault::None, 2, 0},    // in order again
      {50, DatagramFault::None, 2, 36},                                       // 36 lost
      {20, DatagramFault::Window, 2, 36},                                     // 30 behind: past the window
      {21, DatagramFault::None, 3, 35},                                       // 29 behind: still late
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.index);
    Bytes got;
    EXPECT_EQ(p.open(d[static_cast<size_t>(s.index)], &got), s.want);
    if (s.want == DatagramFault::None) {
      EXPECT_EQ(got, Bytes(10, static_cast<uint8_t>(s.index)));
    }
    EXPECT_EQ(p.b.Counters().late, s.late);
    EXPECT_EQ(p.b.Counters().lost, s.lost);
  }
}

TEST(CryptState, NonceWrapsCarryBothWays) {
  Pair p;
  // The sender's nonce starts at 0x11 in byte 0: datagram k carries 0x11 + k + 1.
  std::vector<Bytes> d;
  for (int i = 0; i < 700; ++i) d.push_back(p.seal(Bytes(3, static_cast<uint8_t>(i))));
  const int wrap = 0xFF - 0x11 - 1;  // index of the datagram with byte 0 = 0xFF
  ASSERT_EQ(d[static_cast<size_t>(wrap)][0], 0xFF);
  for (int i = 0; i < wrap - 5; ++i) ASSERT_EQ(p.open(d[static_cast<size_t>(i)]), DatagramFault::None) << i;
  // A burst lost across the wrap of byte 0, then a late one from before it
  // (byte 0 above the kept one: the carry is taken back), then one in order.
  ASSERT_EQ(p.open(d[static_cast<size_t>(wrap + 3)]), DatagramFault::None);
  EXPECT_EQ(p.b.Counters().lost, 8u);
  Bytes got;
  ASSERT_EQ(p.open(d[static_cast<size_t>(wrap)], &got), DatagramFault::None);
  EXPECT_EQ(got, Bytes(3, static_cast<uint8_t>(wrap)));
  EXPECT_EQ(p.b.Counters().late, 1u);
  EXPECT_EQ(p.b.Counters().lost, 7u);
  for (int i = wrap + 4; i < 700; ++i) ASSERT_EQ(p.open(d[static_cast<size_t>(i)]), DatagramFault::None) << i;
  EXPECT_EQ(p.b.Counters().lost, 7u);
  EXPECT_EQ(p.b.Counters().good, static_cast<uint32_t>(700 - 7));
}

TEST(CryptState, LostNeverGoesBelowZero) {
  Pair p;
  std::vector<Bytes> d;
  for (int i = 0; i < 3; ++i) d.push_back(p.seal(Bytes(1, static_cast<uint8_t>(i))));
  // Resynchronised to the newest: the one before it then comes late with
  // nothing counted lost to take back.
  ASSERT_TRUE(p.b.SetDecryptNonce(p.a.EncryptNonce()));
  ASSERT_EQ(p.open(d[1]), DatagramFault::None);
  EXPECT_EQ(p.b.Counters().late, 1u);
  EXPECT_EQ(p.b.Counters().lost, 0u);
}

TEST(CryptState, KeysAndNoncesOfTheWrongSizeAreIgnored) {
  Pair p;
  const Block nonce = p.b.DecryptNonce();
  const Bytes k15(15), k16(16), k17(17);
  struct Case {
    const Bytes *key, *enc, *dec;
  };
  for (const Case& c : {Case{&k15, &k16, &k16}, Case{&k16, &k17, &k16}, Case{&k16, &k16, &k15}}) {
    EXPECT_FALSE(p.b.SetKey(*c.key, *c.enc, *c.dec));
  }
  EXPECT_FALSE(p.b.SetDecryptNonce(k15));
  EXPECT_FALSE(p.b.SetDecryptNonce(Bytes{}));
  EXPECT_EQ(p.b.DecryptNonce(), nonce);
  EXPECT_EQ(p.b.Counters().resync, 0u);
  EXPECT_EQ(p.open(p.seal(Bytes(5, 9))), DatagramFault::None) << "the old key still works";
  CryptState fresh;
  EXPECT_FALSE(fresh.SetDecryptNonce(k16)) << "no resync before a key";
}

TEST(CryptState, ResyncTakesTheSendersNonce) {
  Pair p;
  ASSERT_EQ(p.open(p.seal(Bytes(2))), DatagramFault::None);
  // 200 lost in a row: the next one reads as 56 behind, so stale.
  for (int i = 0; i < 199; ++i) (void)p.seal(Bytes(2));
  EXPECT_EQ(p.open(p.seal(Bytes(2, 2))), DatagramFault::Window);
  ASSERT_TRUE(p.b.SetDecryptNonce(p.a.EncryptNonce()));
  EXPECT_EQ(p.b.Counters().resync, 1u);
  Bytes got;
  ASSERT_EQ(p.open(p.seal(Bytes(2, 3)), &got), DatagramFault::None);
  EXPECT_EQ(got, Bytes(2, 3));
  EXPECT_EQ(p.b.Counters().good, 2u);
}

TEST(Ocb2, CounterMeasureOnBothSides) {
  const Block key = counting();
  const Aes128 aes(key);
  Block nonce{};
  nonce.fill(0x5A);
  // Sending: the last full block with 15 zero bytes has its lowest bit
  // flipped, and only that one; the receiver sees the flip.
  struct Case {
    size_t length;
    size_t zeroBlock;  // index of the block whose first 15 bytes are 0
    bool flipped;
  };
  const Case cases[] = {{17, 0, true}, {32, 0, true}, {48, 1, true}, {48, 0, false}, {16, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length * 100 + c.zeroBlock);
    Bytes plain(c.length, 0xEE);
    std::fill_n(plain.begin() + static_cast<long>(c.zeroBlock * 16), 15, 0);
    Bytes cipher(c.length), back(c.length);
    Block tag{}, tag2{};
    Ocb2Encrypt(aes, nonce, plain, cipher, tag);
    ASSERT_TRUE(Ocb2Decrypt(aes, nonce, cipher, back, tag2));
    EXPECT_EQ(tag, tag2) << "the sender's checksum holds the flipped block";
    Bytes want = plain;
    if (c.flipped) want[c.zeroBlock * 16] ^= 1;
    EXPECT_EQ(back, want);
  }
  // Receiving: a final chunk equal to its own mask is refused, even with a
  // matching tag (made here without the counter-measure).
  for (size_t length : {16, 32, 48}) {
    SCOPED_TRACE(length);
    const Block delta = Ocb2FinalDelta(aes, nonce, length);
    Bytes forged(length, 0x33);
    std::copy(delta.begin(), delta.end(), forged.end() - 16);
    Bytes cipher(length), back(length);
    Block tag{};
    Ocb2Encrypt(aes, nonce, forged, cipher, tag, false);
    EXPECT_FALSE(Ocb2Decrypt(aes, nonce, cipher, back, tag));
    forged.back() ^= 1;  // the first 15 bytes still match: still refused
    Ocb2Encrypt(aes, nonce, forged, cipher, tag, false);
    EXPECT_FALSE(Ocb2Decrypt(aes, nonce, cipher, back, tag));
    forged[length - 2] ^= 1;  // one of them differs: an ordinary packet
    Ocb2Encrypt(aes, nonce, forged, cipher, tag, false);
    EXPECT_TRUE(Ocb2Decrypt(aes, nonce, cipher, back, tag));
    EXPECT_EQ(back, forged);
  }
}

}  // namespace
}  // namespace quorle::internal
