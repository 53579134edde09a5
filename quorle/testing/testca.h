#pragma once
// A certificate authority made for one test process, and the certificates it
// issues. Servers started by the tests present certificates of this CA, so
// that clients can verify them for real once OpenSSL trusts the CA.

#include <memory>
#include <string>

#include "quorle/error.h"

namespace quorletest {

// A certificate and its key, both as PEM text, and the files they were
// written to (the key file holds the certificate too, so it can be handed
// to the client's TLS settings as one file).
struct CertKey {
  std::string certPem;
  std::string keyPem;
  std::string certFile;  // certificate alone
  std::string keyFile;   // key alone
  std::string pemFile;   // certificate followed by key
};

// The process's test CA, made on first use in a temporary folder of its own
// (removed at exit). Also sets SSL_CERT_FILE to the CA file, once, so every
// TLS client of the process trusts it and nothing else.
class TestCA {
 public:
  static quorle::Result<TestCA*> Get();

  const std::string& CAFile() const { return caFile_; }
  const std::string& Dir() const { return dir_; }

  // A server certificate for "localhost" and 127.0.0.1, signed by the CA.
  // The same one is returned on every call (key generation is slow).
  quorle::Result<CertKey> ServerCert();

  // A new certificate for the given name and addresses, signed by the CA.
  // dnsNames and ips are comma-separated; either may be empty.
  quorle::Result<CertKey> Issue(const std::string& commonName, const std::string& dnsNames,
                                const std::string& ips);

  ~TestCA();

 private:
  TestCA() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string caFile_;
};

// A self-signed certificate and key, written under dir with the given file
// stem (stem.pem holds both, stem.crt and stem.key each alone). Used as a
// client identity for registration tests and as an untrusted server.
quorle::Result<CertKey> MakeSelfSigned(const std::string& dir, const std::string& stem,
                                       const std::string& commonName);

// Lower-case hex SHA-1 of the DER form of the PEM certificate: the hash the
// server reports for a user presenting it.
quorle::Result<std::string> CertificateSHA1(const std::string& certPem);

// What the openssl command itself prints as the SHA-256 fingerprint of the
// PEM certificate in the file, lower-cased ("ab:cd:..."); empty if it printed
// none. Tests compare the library's fingerprints with it.
std::string OpensslFingerprintSHA256(const std::string& certFile);

// A fresh folder under the system's temporary directory; removed by the
// returned holder's destructor.
class TempDir {
 public:
  static quorle::Result<TempDir> Make(const std::string& prefix);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Writes text to path, replacing it. Error text names the path.
quorle::Status WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace quorletest
