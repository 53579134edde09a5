// Voice packets out: one type-1 frame per encoded frame.

#include <array>
#include <bit>
#include <cstring>

#include "quorle/conn.h"
#include "quorle/internal/voicepacket.h"
#include "quorle/varint/varint.h"

namespace quorle {

namespace {

// Builds a voice packet in a fixed buffer and sends it as one control frame. WriteAudio turns away
// oversized payloads, lets EncodeVoicePacket fill the space behind the six header bytes, writes
// the header from the size it returns and passes both parts to writeFrame. A size of 0 means the
// encoding failed, and then nothing is sent.
void putFloatLE(uint8_t* out, float v) {
  const auto bits = std::bit_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}
}  // namespace

size_t EncodeVoicePacket(std::span<uint8_t, kMaxVoicePacket> out, uint8_t format, uint8_t target,
                         int64_t sequence, bool final, std::span<const uint8_t> data, std::optional<float> X,
                         std::optional<float> Y, std::optional<float> Z) {
  if (data.size() > static_cast<size_t>(kMaxVoicePayload)) return 0;
  size_t n = 0;
  // The format takes the top three bits and the target the low five: format 4 with target 31 gives
  // 0x9F. A target above 31 would change the format.
  out[n++] = static_cast<uint8_t>((format << 5) | target);
  const size_t seqBytes = varint::Encode(std::span(out).subspan(n, 10), sequence);
  if (seqBytes == 0) return 0;
  n += seqBytes;
  // Length and final mark share one varint, so even an empty payload can carry the mark.
  const int64_t length = static_cast<int64_t>(data.size()) | (final ? kVoiceTerminator : 0);
  const size_t lenBytes = varint::Encode(std::span(out).subspan(n, 10), length);
  if (lenBytes == 0) return 0;
  n += lenBytes;
  if (!data.empty()) std::memcpy(out.data() + n, data.data(), data.size());
  n += data.size();
  // A partial position is left out. Nothing in the packet announces the position; it is just the
  // 12 bytes after the payload.
  if (X && Y && Z) {
    putFloatLE(out.data() + n, *X);
    putFloatLE(out.data() + n + 4, *Y);
    putFloatLE(out.data() + n + 8, *Z);
    n += 12;
  }
  return n;
}

Status Conn::WriteAudio(uint8_t format, uint8_t target, int64_t sequence, bool final,
                        std::span<const uint8_t> data, std::optional<float> X, std::optional<float> Y,
                        std::optional<float> Z) {
  if (data.size() > static_cast<size_t>(kMaxVoicePayload)) return Fail(ErrVarintRange);
  // The whole frame is built first and goes out in one write: one TLS record
  // per voice frame instead of four. Frame header, then the voice packet.
  std::array<uint8_t, 6 + kMaxVoicePacket> frame;
  const size_t packet = EncodeVoicePacket(std::span(frame).subspan<6, kMaxVoicePacket>(), format, target,
                                          sequence, final, data, X, Y, Z);
  if (packet == 0) return Fail(ErrVarintRange);
  const size_t n = 6 + packet;
  const auto length32 = static_cast<uint32_t>(packet);
  frame[0] = 0;
  frame[1] = static_cast<uint8_t>(MsgUDPTunnel);
  // The length leaves out the header itself: a 300-byte packet gives 0, 0, 1, 44.
  frame[2] = static_cast<uint8_t>(length32 >> 24);
  frame[3] = static_cast<uint8_t>(length32 >> 16);
  frame[4] = static_cast<uint8_t>(length32 >> 8);
  frame[5] = static_cast<uint8_t>(length32);

  return writeFrame(std::span(frame).first(6), std::span(frame).subspan(6, n - 6));
}

}  // namespace quorle
