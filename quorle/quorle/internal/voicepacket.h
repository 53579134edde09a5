#pragma once
// The plain voice packet, as a type-1 frame carries it and as a datagram
// carries it encrypted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorle {

// Bit 13 of the Opus length field marks a transmission's last frame (the
// terminator), so a payload stays below it.
inline constexpr int64_t kVoiceTerminator = 0x2000;
inline constexpr int64_t kMaxVoicePayload = kVoiceTerminator - 1;

// The longest packet: header byte, two varints of at most 10 bytes, the
// payload (under the terminator bit) and a position.
inline constexpr size_t kMaxVoicePacket = 1 + 20 + kMaxVoicePayload + 12;

// Writes the packet into out (kMaxVoicePacket bytes) and returns its length,
// or 0 for a payload too long for the length field or a sequence that no
// varint holds. A position is all three or none.
size_t EncodeVoicePacket(std::span<uint8_t, kMaxVoicePacket> out, uint8_t format, uint8_t target,
                         int64_t sequence, bool final, std::span<const uint8_t> data, std::optional<float> X,
                         std::optional<float> Y, std::optional<float> Z);

}  // namespace quorle
