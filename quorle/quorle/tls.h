#pragma once
// TCP + TLS client on OpenSSL. Every OpenSSL error becomes one of ours here.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quorle/conn.h"
#include "quorle/error.h"

namespace quorle {

struct TLSConfig {
  // Skip the chain and host name checks (the "insecure" switch).
  bool InsecureSkipVerify = false;
  // Client certificate and its key, both in one PEM file; empty for none.
  std::string CertificateFile;
  // Host name to verify and send as SNI; empty means the host of the address.
  std::string ServerName;
};

// Network dialer settings: connect time-out and an absolute deadline, either
// optional (zero/empty means none).
struct Dialer {
  std::chrono::nanoseconds Timeout{0};
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // When set, the wait for the server's synchronisation after the TLS
  // handshake gets this long of its own instead of what Timeout leaves
  // (Deadline still applies). Zero: Timeout covers the whole dial.
  std::chrono::nanoseconds SyncTimeout{0};
};

// Splits "host:port" (IPv6 literals in brackets).
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// Loads the client certificate chain and its private key from one PEM file
// and checks that they belong together, as a dial would; the error carries
// OpenSSL's reason.
Status CheckKeyPair(const std::string& file);

// Connects and completes the TLS handshake before the dialer's limit.
Result<std::unique_ptr<Stream>> DialTLS(const Dialer& dialer, const std::string& address,
                                        const TLSConfig& tls);

}  // namespace quorle
