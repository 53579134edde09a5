// OCB2-AES128 and the nonce window of the voice datagrams.

#include "quorle/internal/cryptstate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace quorle::internal {

namespace {
// Encrypts and decrypts voice datagrams, each led by four bytes: the lowest nonce byte and the
// first three tag bytes. CryptState holds a nonce per direction; Encrypt steps its own before each
// datagram, while Decrypt rebuilds the sender's from the one byte received and restores the old
// one if the check fails. The OCB2 functions do the cipher work on top of Aes128. SetKey must
// succeed first, and since no lock is taken here, callers must serialize their calls.
constexpr size_t kBlock = 16;

// The GF(2^128) doubling of OCB2, big-endian.
Block twice(const Block& in) {
  Block out;
  const uint8_t carry = in[0] >> 7;
  for (size_t i = 0; i + 1 < kBlock; ++i) out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  // The bit shifted out at the top folds back in as 0x87: 0x80 followed by fifteen zero bytes
  // becomes fifteen zero bytes and 0x87.
  out[kBlock - 1] = static_cast<uint8_t>((in[kBlock - 1] << 1) ^ (carry * 0x87));
  return out;
}

Block thrice(const Block& in) {
  Block out = twice(in);
  for (size_t i = 0; i < kBlock; ++i) out[i] ^= in[i];
  return out;
}

void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kBlock; ++i) dst[i] = a[i] ^ b[i];
}

void xorInto(Block& dst, const uint8_t* a) {
  for (size_t i = 0; i < kBlock; ++i) dst[i] ^= a[i];
}

// The number of full blocks before the final chunk of 0..16 bytes.
size_t fullBlocks(size_t length) { return length > kBlock ? (length - 1) / kBlock : 0; }

// The 128-bit big-endian number of bits in the final chunk, XORed into delta.
Block lengthMask(const Block& delta, size_t finalBytes) {
  Block b = delta;
  b[kBlock - 1] ^= static_cast<uint8_t>(finalBytes * 8);  // at most 128: one byte
  return b;
}

// The nonce counts with its lowest byte first, so a carry moves to the next index only when a byte
// wraps to 0. Starting at 1 carries into the upper bytes after byte 0 was set directly.
void increment(Block& b, size_t from) {
  for (size_t i = from; i < kBlock; ++i) {
    if (++b[i] != 0) break;
  }
}

// The borrow goes on while the byte was 0 before the step: 00 05 becomes FF 04.
void decrement(Block& b, size_t from) {
  for (size_t i = from; i < kBlock; ++i) {
    if (b[i]-- != 0) break;
  }
}
}  // namespace

struct Aes128::Contexts {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> enc{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, Free> dec{EVP_CIPHER_CTX_new()};
};

Aes128::Aes128(std::span<const uint8_t, 16> key) : c_(std::make_unique<Contexts>()) {
  // ECB without padding: every call is a run of independent blocks. These
  // only fail on allocation, which the library treats as fatal anyway.
  EVP_EncryptInit_ex(c_->enc.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c_->enc.get(), 0);
  EVP_DecryptInit_ex(c_->dec.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, EVP_DecryptUpdate would hold back the last block for a final call that is
  // never made here.
  EVP_CIPHER_CTX_set_padding(c_->dec.get(), 0);
}
Aes128::~Aes128() = default;
Aes128::Aes128(Aes128&&) noexcept = default;
Aes128& Aes128::operator=(Aes128&&) noexcept = default;

// The input must be whole 16-byte blocks, and out may be the same buffer. Although const, the call
// works through the shared context, so two threads must not use one object at once.
void Aes128::Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  int n = 0;
  EVP_EncryptUpdate(c_->enc.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
}

void Aes128::Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  int n = 0;
  EVP_DecryptUpdate(c_->dec.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
}

void Ocb2Encrypt(const Aes128& aes, const Block& nonce, std::span<const uint8_t> in, std::span<uint8_t> out,
                 Block& tag, bool counterMeasure) {
  Block delta;
  aes.Encrypt(nonce, delta);
  const Block first = delta;
  Block checksum{};
  // The final chunk may be a whole block: 32 bytes make one full block and a chunk of 16, 33 make
  // two and a chunk of 1.
  const size_t n = fullBlocks(in.size());
  // The full blocks: masked here, enciphered in one call, masked again.
  for (size_t i = 0; i < n; ++i) {
    delta = twice(delta);
    Block m;
    std::memcpy(m.data(), in.data() + i * kBlock, kBlock);
    // The forgery builds on a last full block with fifteen leading zero bytes. Flipping a bit
    // alters the plaintext itself: the receiver gets 1 in that first byte, and the tag covers the
    // altered block.
    if (counterMeasure && i + 1 == n &&
        std::all_of(m.begin(), m.end() - 1, [](uint8_t b) { return b == 0; })) {
      m[0] ^= 1;
    }
    xorInto(checksum, m.data());
    xorInto(out.data() + i * kBlock, m.data(), delta.data());
  }
  aes.Encrypt(out.first(n * kBlock), out.first(n * kBlock));
  // The second pass must go through the same masks again, so it restarts from the saved value.
  delta = first;
  for (size_t i = 0; i < n; ++i) {
    delta = twice(delta);
    xorInto(out.data() + i * kBlock, out.data() + i * kBlock, delta.data());
  }

  const size_t r = in.size() - n * kBlock;
  delta = twice(delta);
  Block pad = lengthMask(delta, r);
  aes.Encrypt(pad, pad);
  // Bytes past the chunk keep their pad value and enter the checksum that way. Ocb2Decrypt gets
  // the same bytes by XORing zeros with the pad.
  Block last = pad;
  if (r != 0) std::memcpy(last.data(), in.data() + n * kBlock, r);  // an empty span may have no data
  for (size_t i = 0; i < r; ++i) out[n * kBlock + i] = last[i] ^ pad[i];
  xorInto(checksum, last.data());

  const Block d3 = thrice(delta);
  xorInto(checksum, d3.data());
  aes.Encrypt(checksum, tag);
}

// Plaintext is written to out before anything is verified, so the caller must not use it until the
// result is true and the tag matches. On false, tag is not set.
bool Ocb2Decrypt(const Aes128& aes, const Block& nonce, std::span<const uint8_t> in, std::span<uint8_t> out,
                 Block& tag) {
  Block delta;
  aes.Encrypt(nonce, delta);
  const Block first = delta;
  Block checksum{};
  const size_t n = fullBlocks(in.size());
  for (size_t i = 0; i < n; ++i) {
    delta = twice(delta);
    xorInto(out.data() + i * kBlock, in.data() + i * kBlock, delta.data());
  }
  aes.Decrypt(out.first(n * kBlock), out.first(n * kBlock));
  delta = first;
  for (size_t i = 0; i < n; ++i) {
    delta = twice(delta);
    xorInto(out.data() + i * kBlock, out.data() + i * kBlock, delta.data());
    xorInto(checksum, out.data() + i * kBlock);
  }

  const size_t r = in.size() - n * kBlock;
  delta = twice(delta);
  Block pad = lengthMask(delta, r);
  aes.Encrypt(pad, pad);
  Block t{};
  if (r != 0) std::memcpy(t.data(), in.data() + n * kBlock, r);  // an empty span may have no data
  xorInto(t, pad.data());
  if (r != 0) std::memcpy(out.data() + n * kBlock, t.data(), r);
  xorInto(checksum, t.data());
  // The forgery of 2019 needs a final chunk equal to its own mask.
  if (std::equal(t.begin(), t.end() - 1, delta.begin())) return false;

  const Block d3 = thrice(delta);
  xorInto(checksum, d3.data());
  aes.Encrypt(checksum, tag);
  return true;
}

Block Ocb2FinalDelta(const Aes128& aes, const Block& nonce, size_t length) {
  Block delta;
  aes.Encrypt(nonce, delta);
  // One doubling per full block and one for the final chunk, as in the cipher loops: length 40 has
  // two full blocks and takes three.
  for (size_t i = 0; i <= fullBlocks(length); ++i) delta = twice(delta);
  return delta;
}

bool CryptState::SetKey(std::span<const uint8_t> key, std::span<const uint8_t> encryptNonce,
                        std::span<const uint8_t> decryptNonce) {
  // All sizes are checked before anything changes, so a refused call leaves the previous key and
  // nonces working.
  if (key.size() != kBlock || encryptNonce.size() != kBlock || decryptNonce.size() != kBlock) return false;
  aes_ = std::make_unique<Aes128>(key.first<16>());
  std::copy(encryptNonce.begin(), encryptNonce.end(), encryptIV_.begin());
  std::copy(decryptNonce.begin(), decryptNonce.end(), decryptIV_.begin());
  history_.fill(0);
  return true;
}

bool CryptState::SetDecryptNonce(std::span<const uint8_t> nonce) {
  if (!aes_ || nonce.size() != kBlock) return false;
  std::copy(nonce.begin(), nonce.end(), decryptIV_.begin());
  ++counters_.resync;
  return true;
}

bool CryptState::Encrypt(std::span<const uint8_t> plain, std::span<uint8_t> out) {
  if (!aes_ || plain.size() > kMaxPlain || out.size() < plain.size() + kHeaderBytes) return false;
  // Stepping before use means no two datagrams share a nonce, and the first one goes out with the
  // given nonce plus one. Refused input has already returned and uses up none.
  increment(encryptIV_, 0);
  Block tag;
  Ocb2Encrypt(*aes_, encryptIV_, plain, out.subspan(kHeaderBytes, plain.size()), tag);
  out[0] = encryptIV_[0];
  out[1] = tag[0];
  out[2] = tag[1];
  out[3] = tag[2];
  return true;
}

DatagramFault CryptState::Decrypt(std::span<const uint8_t> datagram, std::span<uint8_t> out,
                                  size_t& plainSize) {
  if (!aes_) return DatagramFault::NoKey;
  if (datagram.size() < kHeaderBytes) return DatagramFault::TooShort;
  if (datagram.size() > kMaxDatagram) return DatagramFault::TooLong;
  const Block saved = decryptIV_;
  const uint8_t b = datagram[0];
  const uint8_t iv0 = decryptIV_[0];
  bool late = false;
  uint32_t lostNow = 0;
  if (static_cast<uint8_t>(iv0 + 1) == b) {
    decryptIV_[0] = b;
    // The low byte wrapped from 255 to 0, so the upper bytes take the carry.
    if (b < iv0) increment(decryptIV_, 1);
  } else {
    // The shortest way round the 256 values: from 250 to 3 is -247, corrected to 9, so eight
    // datagrams are missing. From 3 to 250 becomes -9, a late one from before the wrap.
    int diff = b - iv0;
    if (diff > 128) diff -= 256;
    if (diff < -128) diff += 256;
    if (diff > -30 && diff < 0) {
      late = true;
      decryptIV_[0] = b;
      if (b > iv0) decrement(decryptIV_, 1);
    } else if (diff > 0) {
      lostNow = static_cast<uint32_t>(diff - 1);
      decryptIV_[0] = b;
      if (b < iv0) increment(decryptIV_, 1);
    } else {
      // Reached at distance 0, a repeat of the newest low byte, or at 30 to 128 behind. The nonce
      // has not been touched yet, so nothing is restored.
      return DatagramFault::Window;
    }
    // For each low byte, history_ keeps the second nonce byte last accepted; the same pair again
    // is a repeat.
    if (history_[decryptIV_[0]] == decryptIV_[1]) {
      decryptIV_ = saved;
      return DatagramFault::Replay;
    }
  }
  const size_t n = datagram.size() - kHeaderBytes;
  Block tag;
  const bool shaped = Ocb2Decrypt(*aes_, decryptIV_, datagram.subspan(kHeaderBytes), out.first(n), tag);
  if (!shaped || CRYPTO_memcmp(tag.data(), datagram.data() + 1, 3) != 0) {
    decryptIV_ = saved;
    return DatagramFault::Tag;
  }
  // Recorded only after the tag matched, so a bad datagram cannot make a genuine one look like a
  // repeat.
  history_[decryptIV_[0]] = decryptIV_[1];
  // A late datagram leaves the nonce where the newest one put it.
  if (late) decryptIV_ = saved;
  ++counters_.good;
  if (late) {
    ++counters_.late;
    // A late datagram was counted as lost when a newer one skipped it, so that count is taken
    // back, but not below zero.
    if (counters_.lost > 0) --counters_.lost;
  }
  counters_.lost += lostNow;
  plainSize = n;
  return DatagramFault::None;
}

}  // namespace quorle::internal
