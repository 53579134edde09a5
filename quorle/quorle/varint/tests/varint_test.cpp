/*
 * Checks the varint encoder and decoder against each other and against fixed byte strings. The
 * kForms table drives both directions and the tests for short buffers, while separate cases cover
 * input that only the decoder accepts, truncated input and long prefix runs. A final sweep
 * round-trips values around each power of two up to 2^62, with both signs.
 */
#include "quorle/varint/varint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorle::varint {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns just the bytes written, so an empty result means Encode refused the value. The longest
// encoding is 10 bytes, a negation prefix plus the 9-byte form, so 16 leaves room to spare.
Bytes encode(int64_t v) {
  std::array<uint8_t, 16> buf{};
  const size_t n = Encode(buf, v);
  return Bytes(buf.begin(), buf.begin() + static_cast<long>(n));
}

// A value and the one encoding Encode must pick for it, which is also what Decode must read back
// in full.
struct Form {
  int64_t value;
  Bytes bytes;
};

// Every boundary of every form, both sides of it.
const Form kForms[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x80}},
    {300, {0x81, 0x2C}},
    {0x3FFF, {0xBF, 0xFF}},
    {0x4000, {0xC0, 0x40, 0x00}},
    {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
    {0x200000, {0xE0, 0x20, 0x00, 0x00}},
    {0xFFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
    {0x10000000, {0xF0, 0x10, 0x00, 0x00, 0x00}},
    {0x7FFFFFFF, {0xF0, 0x7F, 0xFF, 0xFF, 0xFF}},
    {0x80000000, {0xF4, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {std::numeric_limits<int64_t>::max(), {0xF4, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {-1, {0xFC}},
    {-2, {0xFD}},
    {-3, {0xFE}},
    {-4, {0xFF}},
    {-5, {0xF8, 0x05}},
    {-300, {0xF8, 0x81, 0x2C}},
    {-0x80000000LL, {0xF8, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {std::numeric_limits<int64_t>::min() + 1, {0xF8, 0xF4, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Varint, EncodesEachFormAndDecodesItBack) {
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.value);
    EXPECT_EQ(encode(f.value), f.bytes);
    auto [v, n] = Decode(f.bytes);
    EXPECT_EQ(v, f.value);
    EXPECT_EQ(n, f.bytes.size());
  }
}

// Runs each form twice: with one byte too few, which must fail, then with exactly enough, which
// must succeed.
TEST(Varint, EncodeWritesNothingPastTheEnd) {
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.value);
    // One byte short of the form: nothing fits, and the guard bytes after
    // the span are untouched.
    std::array<uint8_t, 16> buf;
    buf.fill(0xAA);
    // For 300, encoded as 81 2C, room is 1; for a one-byte form it is 0 and the span is empty.
    const size_t room = f.bytes.size() - 1;
    EXPECT_EQ(Encode(std::span(buf.data(), room), f.value), 0u);
    for (size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAA) << i;
    EXPECT_EQ(Encode(std::span(buf.data(), f.bytes.size()), f.value), f.bytes.size());
  }
}

// Negating this value would overflow int64_t, so Encode returns 0 even though the buffer is large
// enough. The lowest value it can write is one higher, the last entry of kForms.
TEST(Varint, MostNegativeValueHasNoEncoding) {
  std::array<uint8_t, 16> buf{};
  EXPECT_EQ(Encode(buf, std::numeric_limits<int64_t>::min()), 0u);
}

// Decode accepts more than Encode produces: ignored low bits in the first byte, repeated negation
// prefixes, and a prefix before a value that is already negative. F8 FC, for example, negates -1
// and gives 1.
TEST(Varint, DecodesTheFormsEncodeDoesNotWrite) {
  struct Case {
    Bytes in;
    int64_t value;
    size_t read;
  };
  const Case cases[] = {
      {{0xF1, 0x00, 0x00, 0x00, 0x01}, 1, 5},             // xx of the 5-byte form ignored
      {{0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL, 5},  // unsigned 32-bit
      {{0xF7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, 2, 9},
      {{0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, -2, 9},  // signed 64-bit
      {{0xFA, 0x05}, -5, 2},
      {{0xF8, 0xF8, 0x05}, 5, 3},
      {{0xF8, 0xFC}, 1, 2},
      {{0x05, 0xFF}, 5, 1},  // trailing bytes are not read
      {{0x80, 0x80, 0x01}, 128, 2},
      // The negation of the most negative value wraps to itself (no overflow).
      {{0xF8, 0xF4, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, std::numeric_limits<int64_t>::min(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto [v, n] = Decode(c.in);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(n, c.read);
  }
}

// Truncation must report zero bytes read, also when it is found behind a negation prefix: in F8 80
// the prefix is complete but the two-byte form after it lacks its second byte.
TEST(Varint, CutFormsReadNothing) {
  const Bytes cases[] = {
      {},
      {0x80},
      {0xC0, 0x00},
      {0xE0, 0x00, 0x00},
      {0xF0},
      {0xF0, 0x00, 0x00, 0x00},
      {0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0xF8},
      {0xF8, 0x80},
      {0xF8, 0xF8, 0xF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    auto [v, n] = Decode(c);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(n, 0u);
  }
}

TEST(Varint, LongNegationChainsDecodeWithoutRecursion) {
  // Far more prefixes than a recursive decoder's stack would take.
  Bytes b(1 << 20, 0xF8);
  b.push_back(0x07);
  auto [v, n] = Decode(b);
  EXPECT_EQ(v, 7);  // an even number of negations
  EXPECT_EQ(n, b.size());
  // One more prefix makes the count odd, so the sign flips.
  b.insert(b.begin(), 0xF8);
  auto [v2, n2] = Decode(b);
  EXPECT_EQ(v2, -7);
  EXPECT_EQ(n2, b.size());
}

TEST(Varint, RoundTripsAcrossTheRange) {
  // Stopping at 62 keeps the largest magnitude at 2^62 + 1, so neither the sum nor the sign change
  // can overflow.
  for (int shift = 0; shift < 63; ++shift) {
    for (int64_t delta : {-1, 0, 1}) {
      for (int64_t sign : {1, -1}) {
        const int64_t v = sign * ((int64_t{1} << shift) + delta);
        const Bytes b = encode(v);
        ASSERT_FALSE(b.empty()) << v;
        EXPECT_LE(b.size(), 10u);
        auto [got, n] = Decode(b);
        EXPECT_EQ(got, v);
        EXPECT_EQ(n, b.size());
      }
    }
  }
}

}  // namespace
}  // namespace quorle::varint
