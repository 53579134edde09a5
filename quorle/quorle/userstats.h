#pragma once
// A user's connection statistics, as the server last reported them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorle/fwd.h"
#include "quorle/rfc3339.h"
#include "quorle/version.h"

struct x509_st;

namespace quorle {

// One parsed X.509 certificate; owns its OpenSSL handle.
class Certificate {
 public:
  // Parses one DER-encoded certificate that fills der exactly; nullopt if it
  // does not.
  static std::optional<Certificate> FromDER(std::span<const uint8_t> der);

  Certificate(Certificate&&) noexcept = default;
  Certificate& operator=(Certificate&&) noexcept = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate() = default;

  x509_st* get() const { return cert_.get(); }
  // The subject in RFC 2253 form ("CN=alice,O=Example").
  std::string Subject() const;
  // The subject's common name, or empty.
  std::string CommonName() const;
  // The certificate encoded as DER again.
  std::vector<uint8_t> DER() const;

 private:
  struct Free {
    void operator()(x509_st* c) const;
  };
  explicit Certificate(x509_st* c) : cert_(c) {}
  std::unique_ptr<x509_st, Free> cert_;
};

struct UserStatsUDP {
  uint32_t Good = 0;
  uint32_t Late = 0;
  uint32_t Lost = 0;
  uint32_t Resync = 0;
};

class UserStats {
 public:
  // Not owning: the user holds its statistics.
  std::weak_ptr<quorle::User> UserRef;
  UserPtr User() const { return UserRef.lock(); }

  UserStatsUDP FromClient;
  UserStatsUDP FromServer;
  uint32_t UDPPackets = 0;
  float UDPPingAverage = 0;
  float UDPPingVariance = 0;
  uint32_t TCPPackets = 0;
  float TCPPingAverage = 0;
  float TCPPingVariance = 0;
  quorle::Version Version;
  Time Connected = ZeroTime;
  std::chrono::seconds Idle{0};
  int64_t Bandwidth = 0;
  std::vector<Certificate> Certificates;
  bool StrongCertificate = false;
  std::vector<int32_t> CELTVersions;
  bool Opus = false;
  std::vector<uint8_t> IP;
};

}  // namespace quorle
