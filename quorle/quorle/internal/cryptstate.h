#pragma once
// The encryption of voice datagrams: OCB2 over AES-128, the nonce counters
// of both directions and the window that tells in-order, late, lost and
// replayed datagrams apart. Bytes in, bytes out: no socket, no clock, no
// lock (the datagram transport guards it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorle::internal {

using Block = std::array<uint8_t, 16>;

// AES-128 under one key, both directions (OpenSSL's ECB, one call for any
// number of blocks). Move-only: it owns two OpenSSL cipher contexts.
class Aes128 {
 public:
  explicit Aes128(std::span<const uint8_t, 16> key);
  ~Aes128();
  Aes128(Aes128&&) noexcept;
  Aes128& operator=(Aes128&&) noexcept;
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  // in and out are whole blocks of the same length; they may be the same.
  void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  struct Contexts;
  std::unique_ptr<Contexts> c_;
};

// OCB2 itself. out has the length of in. Encrypt applies the counter-measure
// against the 2019 forgery unless told not to (the tests build such a
// forgery with it off); Decrypt returns false for a packet the
// counter-measure refuses, and the tag is then meaningless.
void Ocb2Encrypt(const Aes128& aes, const Block& nonce, std::span<const uint8_t> in, std::span<uint8_t> out,
                 Block& tag, bool counterMeasure = true);
bool Ocb2Decrypt(const Aes128& aes, const Block& nonce, std::span<const uint8_t> in, std::span<uint8_t> out,
                 Block& tag);
// The offset the final chunk of a message of that length is masked with
// (for the tests of the counter-measure).
Block Ocb2FinalDelta(const Aes128& aes, const Block& nonce, size_t length);

// Why a datagram was refused.
enum class DatagramFault : uint8_t {
  None,
  NoKey,     // no CryptSetup yet
  TooShort,  // under the 4 bytes of nonce and tag
  TooLong,   // past 1024 bytes
  Tag,       // the tag does not match (or the counter-measure refused it)
  Replay,    // this nonce was accepted before
  Window,    // too far behind the nonce to be a late datagram
};

struct CryptCounters {
  uint32_t good = 0;
  uint32_t late = 0;
  uint32_t lost = 0;
  uint32_t resync = 0;
};

class CryptState {
 public:
  static constexpr size_t kHeaderBytes = 4;
  static constexpr size_t kMaxDatagram = 1024;
  static constexpr size_t kMaxPlain = kMaxDatagram - kHeaderBytes;

  // The three fields of a full CryptSetup; false (and nothing changed) when
  // one has the wrong length.
  bool SetKey(std::span<const uint8_t> key, std::span<const uint8_t> encryptNonce,
              std::span<const uint8_t> decryptNonce);
  // The server's resync answer: a new decrypt nonce. False (nothing
  // changed) for a wrong length or before a key.
  bool SetDecryptNonce(std::span<const uint8_t> nonce);
  bool Valid() const { return aes_ != nullptr; }
  const Block& EncryptNonce() const { return encryptIV_; }
  const Block& DecryptNonce() const { return decryptIV_; }

  // Writes plain.size() + 4 bytes to out (which must have room); false
  // without a key or for a plain packet past kMaxPlain.
  bool Encrypt(std::span<const uint8_t> plain, std::span<uint8_t> out);
  // Decrypts a datagram into out (room for datagram.size() - 4 bytes). On
  // success returns None and sets plainSize; a refused datagram changes
  // nothing but is not counted here (the transport counts faults).
  DatagramFault Decrypt(std::span<const uint8_t> datagram, std::span<uint8_t> out, size_t& plainSize);

  const CryptCounters& Counters() const { return counters_; }

 private:
  std::unique_ptr<Aes128> aes_;
  Block encryptIV_{};
  Block decryptIV_{};
  // For each value of nonce byte 0, the byte 1 last accepted with it.
  std::array<uint8_t, 256> history_{};
  CryptCounters counters_;
};

}  // namespace quorle::internal
