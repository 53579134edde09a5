#pragma once
// The server's ban list, fetched with Client::RequestBanList, edited and sent
// back whole with Client::Send.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/message.h"
#include "quorle/rfc3339.h"

namespace quorle {

class Ban {
 public:
  // 16 bytes for the addresses the server sends; 4 or 16 for new bans.
  std::vector<uint8_t> Address;
  // The network mask, as long as the address (empty when the server sent a
  // prefix longer than the address).
  std::vector<uint8_t> Mask;
  std::string Name;
  std::string Hash;
  std::string Reason;
  Time Start = ZeroTime;
  std::chrono::nanoseconds Duration{0};

  void SetAddress(std::vector<uint8_t> address) { Address = std::move(address); }
  void SetMask(std::vector<uint8_t> mask) { Mask = std::move(mask); }
  void SetReason(std::string reason) { Reason = std::move(reason); }
  void SetDuration(std::chrono::nanoseconds d) { Duration = d; }
  // Leaves the entry out of the next send, which lifts the ban.
  void Unban() { unban = true; }
  // Takes back Unban. (A member cannot bear the class's own name.)
  void Reban() { unban = false; }
  bool IsUnbanned() const { return unban; }

 private:
  bool unban = false;
};

// A network mask of the given length whose first prefix bits are ones;
// empty when prefix exceeds the mask's bits.
std::vector<uint8_t> prefixMask(uint32_t prefix, size_t bytes);
// The number of leading ones when mask is ones followed only by zeros, else 0.
uint32_t prefixLength(const std::vector<uint8_t>& mask);

class BanList : public std::vector<std::shared_ptr<Ban>>, public Message {
 public:
  // Appends and returns a new ban (no name, hash or start; not unbanned).
  std::shared_ptr<quorle::Ban> Add(std::vector<uint8_t> address, std::vector<uint8_t> mask,
                                   std::string reason, std::chrono::nanoseconds duration);
  Status writeMessage(Client& client) const override;
};

}  // namespace quorle
