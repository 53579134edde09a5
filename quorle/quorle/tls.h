#pragma once
// TCP + TLS client on OpenSSL. Every OpenSSL error becomes one of ours here.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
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

// A client certificate chain and its private key, loaded once (LoadKeyPair)
// and presented on every connection made with it; immutable and shared.
class KeyPair {
 public:
  struct Handles;  // the OpenSSL objects (tls.cpp)
  explicit KeyPair(std::unique_ptr<Handles> h);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  const Handles& handles() const { return *h_; }
  // SHA-1 of the certificate's DER form in lower-case hex: the hash a server
  // shows for a user who presents it.
  const std::string& CertificateHash() const { return hash_; }

 private:
  std::unique_ptr<Handles> h_;
  std::string hash_;
};

// Reads the certificate chain and its private key from one PEM file and
// checks that they belong together; the error carries OpenSSL's reason.
Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& file);

// A new P-256 key and a self-signed client certificate for it (subject CN
// commonName, valid for 20 years), as one PEM text: the key first, then the
// certificate. What LoadKeyPair reads back.
Result<std::string> NewSelfSignedIdentity(const std::string& commonName);

struct TLSConfig {
  // Skip the chain and host name checks (the "insecure" switch).
  bool InsecureSkipVerify = false;
  // Accept exactly the certificate with this fingerprint, whether or not it
  // chains to a trusted root or names the host; refuse every other one.
  std::optional<Fingerprint> PinnedSHA256;
  // The client certificate and key to present. Identity wins; otherwise
  // CertificateFile (both in one PEM file; empty for none) is read at each
  // dial.
  std::shared_ptr<const KeyPair> Identity;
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
  // Stopping this token's source (from any thread) ends the dial at once
  // with ErrDialCancelled, in whatever step it is: name resolution, connect,
  // TLS handshake or the wait for synchronisation.
  std::stop_token Cancel{};
};

// Splits "host:port" (IPv6 literals in brackets).
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// Loads the client certificate chain and its private key from one PEM file
// and checks that they belong together, as a dial would; the error carries
// OpenSSL's reason.
Status CheckKeyPair(const std::string& file);

// Connects and completes the TLS handshake before the dialer's limit (name
// resolution included), or until the dialer's Cancel is stopped.
Result<std::unique_ptr<Stream>> DialTLS(const Dialer& dialer, const std::string& address,
                                        const TLSConfig& tls);

}  // namespace quorle
