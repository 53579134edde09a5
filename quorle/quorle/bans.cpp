/*
 * Converts between prefix lengths and byte masks, and sends the ban list over the client's
 * connection. Add appends an entry to the vector that the list itself is; writeMessage walks that
 * vector, skips null and unbanned entries and turns each mask back into a prefix length. Nothing
 * is locked here, so the list must not be edited during a send.
 */
#include "quorle/bans.h"

#include <algorithm>
#include <limits>

#include "Mumble.pb.h"
#include "quorle/client.h"

namespace quorle {

std::vector<uint8_t> prefixMask(uint32_t prefix, size_t bytes) {
  if (prefix > bytes * 8) return {};
  std::vector<uint8_t> mask(bytes, 0);
  for (size_t i = 0; i < bytes && prefix > 0; ++i) {
    const uint32_t bits = std::min<uint32_t>(prefix, 8);
    // The cast keeps the low byte, where the shift left the ones on top: 3 bits give 0xFF00 >> 3 =
    // 0x1FE0, so 0xE0.
    mask[i] = static_cast<uint8_t>(0xFF00u >> bits);
    prefix -= bits;
  }
  return mask;
}

uint32_t prefixLength(const std::vector<uint8_t>& mask) {
  uint32_t ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xFF; ++i) ones += 8;
  if (i < mask.size()) {
    const uint8_t b = mask[i];
    // A partial byte must be ones followed by zeros: ~b + 1 is then a power of two.
    const uint8_t inv = static_cast<uint8_t>(~b);
    // 0xE0 passes (0x1F & 0x20 is 0); 0xA0 fails (0x5F & 0x60 is 0x40).
    if ((inv & (inv + 1)) != 0) return 0;
    for (uint8_t bit = 0x80; bit != 0 && (b & bit) != 0; bit >>= 1) ++ones;
    // A later one means a gap: FF 00 FF yields 0, not 8.
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return ones;
}

std::shared_ptr<quorle::Ban> BanList::Add(std::vector<uint8_t> address, std::vector<uint8_t> mask,
                                          std::string reason, std::chrono::nanoseconds duration) {
  auto b = std::make_shared<quorle::Ban>();
  b->Address = std::move(address);
  b->Mask = std::move(mask);
  b->Reason = std::move(reason);
  b->Duration = duration;
  push_back(b);
  return b;
}

Status BanList::writeMessage(Client& client) const {
  MumbleProto::BanList m;
  m.set_query(false);
  for (const auto& b : *this) {
    if (!b || b->IsUnbanned()) continue;
    auto* e = m.add_bans();
    e->set_address(std::string(b->Address.begin(), b->Address.end()));
    e->set_mask(prefixLength(b->Mask));
    e->set_reason(b->Reason);
    // Whole seconds, truncated; a negative duration or one past the field's
    // range is held at the nearest end rather than wrapped.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(b->Duration).count();
    const auto max = static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
    e->set_duration(static_cast<uint32_t>(std::clamp<int64_t>(secs, 0, max)));
  }
  return client.Conn->WriteProto(m);
}

}  // namespace quorle
