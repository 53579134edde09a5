#pragma once
// TCP + TLS client on OpenSSL. Every OpenSSL error becomes one of ours here.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorle/conn.h"
#include "quorle/error.h"

namespace quorle {

// A SHA-256 fingerprint of a certificate's DER form.
using Fingerprint = std::array<uint8_t, 32>;

// Lower-case hex with colons, as `openssl x509 -fingerprint -sha256` prints it
// (lower-cased).
std::string FormatFingerprint(const Fingerprint& f);
// The form above, either case; nullopt for anything else.
std::optional<Fingerprint> ParseFingerprint(std::string_view text);

// The certificate a server presented, in the forms a user is shown.
struct PeerCertificate {
  std::string Subject;  // RFC 2253 one-line form
  std::string Issuer;
  std::string NotBefore;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string NotAfter;
  quorle::Fingerprint SHA256{};
};

// Why a server's certificate was refused. Untrusted: the only problems were
// ones a user can decide to accept (it is self-signed, its issuer is
// unknown, or it names another host). Invalid: anything else (expired, bad
// signature, not a server certificate...). PinMismatch: a pin was given and
// the certificate is another one.
enum class CertificateProblem { Untrusted, Invalid, PinMismatch };

struct CertificateError {
  CertificateProblem Problem = CertificateProblem::Invalid;
  PeerCertificate Certificate;
};

struct TLSConfig {
  // Skip the chain and host name checks (the "insecure" switch).
  bool InsecureSkipVerify = false;
  // Accept exactly the certificate with this fingerprint, whether or not it
  // chains to a trusted root or names the host; refuse every other one.
  std::optional<Fingerprint> PinnedSHA256;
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
