#pragma once
// Which way voice travels and what the datagram transport counted.

#include <cstdint>

namespace quorle {

enum class VoiceTransport : uint8_t {
  Tunnel,    // type-1 frames inside the TLS connection
  Datagram,  // encrypted UDP datagrams beside it
};

struct DatagramCounts {
  uint32_t Good = 0;
  uint32_t Late = 0;
  uint32_t Lost = 0;
  uint32_t Resync = 0;
};

struct DatagramFigures {
  VoiceTransport Transport = VoiceTransport::Tunnel;
  DatagramCounts Received;  // the server's datagrams, as we decrypted them
  DatagramCounts Server;    // ours, as the server's Ping reported them
  uint32_t PingsBack = 0;   // UDP pings that came back
  float PingAverage = 0;    // their round trip, milliseconds
  float PingVariance = 0;
  uint64_t Sent = 0;  // datagrams sent (voice and pings)
  // Dropped unread: from another address, too short or too long, failing
  // the tag, replayed, too far behind the nonce.
  uint64_t Foreign = 0;
  uint64_t BadSize = 0;
  uint64_t BadTag = 0;
  uint64_t Replayed = 0;
  uint64_t OutOfWindow = 0;
};

}  // namespace quorle
