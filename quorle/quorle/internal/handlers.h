#pragma once
// The receive dispatch table: one handler per message type, run by the read
// task. A handler's error is dropped by the read loop.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quorle/error.h"
#include "quorle/fwd.h"
#include "quorle/internal/bounds.h"
#include "quorle/internal/cryptstate.h"

namespace quorle {

using Handler = Status (*)(Client& c, std::span<const uint8_t> payload);
extern const std::array<Handler, 26> handlers;

Status handleVersion(Client&, std::span<const uint8_t>);
Status handleUDPTunnel(Client&, std::span<const uint8_t>);
Status handleAuthenticate(Client&, std::span<const uint8_t>);
Status handlePing(Client&, std::span<const uint8_t>);
Status handleReject(Client&, std::span<const uint8_t>);
Status handleServerSync(Client&, std::span<const uint8_t>);
Status handleChannelRemove(Client&, std::span<const uint8_t>);
Status handleChannelState(Client&, std::span<const uint8_t>);
Status handleUserRemove(Client&, std::span<const uint8_t>);
Status handleUserState(Client&, std::span<const uint8_t>);
Status handleBanList(Client&, std::span<const uint8_t>);
Status handleTextMessage(Client&, std::span<const uint8_t>);
Status handlePermissionDenied(Client&, std::span<const uint8_t>);
Status handleACL(Client&, std::span<const uint8_t>);
Status handleQueryUsers(Client&, std::span<const uint8_t>);
Status handleCryptSetup(Client&, std::span<const uint8_t>);
Status handleContextActionModify(Client&, std::span<const uint8_t>);
Status handleContextAction(Client&, std::span<const uint8_t>);
Status handleUserList(Client&, std::span<const uint8_t>);
Status handleVoiceTarget(Client&, std::span<const uint8_t>);
Status handlePermissionQuery(Client&, std::span<const uint8_t>);
Status handleCodecVersion(Client&, std::span<const uint8_t>);
Status handleUserStats(Client&, std::span<const uint8_t>);
Status handleRequestBlob(Client&, std::span<const uint8_t>);
Status handleServerConfig(Client&, std::span<const uint8_t>);
Status handleSuggestConfig(Client&, std::span<const uint8_t>);

// The voice-packet entry: one plain voice packet (the body of a tunnelled
// type-1 frame, or a decrypted datagram) parsed, decoded and delivered.
// The caller holds voiceMu (and, off the read task, the reader side of
// the state lock).
Status handleVoicePacket(Client& c, std::span<const uint8_t> packet);
// The loss to size our voice's redundancy for, in percent, from the
// server's counts of our datagrams at two reports: the share lost between
// them, rounded up. Without a datagram between them, current stands; counts
// that went down (the server started again) count from zero.
int expectedVoiceLoss(const internal::CryptCounters& before, const internal::CryptCounters& after,
                      int current);

// Adds one round trip to a window of the last 12 (fill already counts it,
// held at 13 once full) and gives the window's average and variance.
std::pair<float, float> pingWindowAdd(std::array<float, 12>& w, size_t fill, float rtt);

// The last value of a varint field as it is on the wire. proto2 keeps an
// enum number its schema does not list among the unknown fields, so the
// record alone cannot tell "absent" from "42".
std::optional<uint64_t> rawVarintField(std::span<const uint8_t> payload, int field);

// The mirrored record of an id, or empty. Read task (or under the state lock).
ChannelPtr findChannel(const Client& c, uint32_t id);
UserPtr findUser(const Client& c, uint32_t session);

// The counter of list entries dropped for the bound (Client::Dropped).
std::atomic<uint64_t>& droppedListEntries(Client& c);

// Decodes a payload into a fresh schema record, its lists cut to
// kMaxListEntries entries in all (the rest counted as dropped).
template <class M>
Result<M> decodeMessage(std::span<const uint8_t> payload, std::atomic<uint64_t>& dropped) {
  auto bounded = boundListEntries(*M::descriptor(), payload, dropped);
  if (!bounded) return Fail(bounded.error());
  if (*bounded) {
    payload = std::span(reinterpret_cast<const uint8_t*>((*bounded)->data()), (*bounded)->size());
  }
  M m;
  // The partial parse keeps protobuf from logging to stderr, which is the
  // user's terminal while the screen is up.
  if (!m.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()))) return Fail(ErrDecode);
  if (!m.IsInitialized()) return Fail(errIncompleteProtobuf);
  return m;
}
template <class M>
Result<M> decodeMessage(Client& c, std::span<const uint8_t> payload) {
  return decodeMessage<M>(payload, droppedListEntries(c));
}

}  // namespace quorle
