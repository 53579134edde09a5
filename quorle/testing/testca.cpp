/*
 * Makes throwaway P-256 keys and certificates with OpenSSL and stores them as PEM files for the
 * tests. TestCA::Get builds one root per process and points OpenSSL's default trust at it through
 * the environment; ServerCert and Issue sign leaf certificates with that root, while
 * MakeSelfSigned goes through the same makeCert without an issuer. The CA's files sit in a TempDir
 * that is removed with its owner, so their paths are good only while the CA lives. The rest turns
 * OpenSSL errors, files and fingerprints into plain results.
 */
#include "testing/testca.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "testing/ossl.h"

namespace quorletest {

using quorle::Error;
using quorle::Fail;
using quorle::Result;
using quorle::Status;

namespace {

// P-256: made in a millisecond, where an RSA key takes up to a second (every
// test process makes several). The server accepts it for itself and for clients.
Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(fmt::format("testca: key generation: {}", OpensslError()));
  return key;
}

Result<std::string> pemOfCert(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1)
    return Fail("testca: writing certificate: " + OpensslError());
  return BioText(bio.get());
}

// The null cipher and password arguments write the key unencrypted, so it can be loaded without a
// passphrase prompt.
Result<std::string> pemOfKey(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("testca: writing key: " + OpensslError());
  }
  return BioText(bio.get());
}

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so ext is freed whether or not adding worked.
Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(fmt::format("testca: extension {}: {}", value, OpensslError()));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail("testca: adding extension: " + OpensslError());
  return {};
}

// Shared by the serial numbers and the file names that Issue makes up, so neither series is free
// of gaps.
std::atomic<long> nextSerial{1};

// Makes a certificate for key, signed by issuerKey under issuerCert (itself
// when both are null: self-signed).
Result<X509Ptr> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuerCert, EVP_PKEY* issuerKey, bool ca,
                         const std::string& san) {
  X509Ptr x(X509_new());
  if (!x) return Fail("testca: " + OpensslError());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  // The process id in the upper bits keeps serials of test programs running side by side apart, as
  // long as one makes fewer than 65536: process 1000 with the counter at 3 gets 65536003.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()),
                   nextSerial.fetch_add(1) + (static_cast<long>(getpid()) << 16));
  // Valid from an hour ago, which tolerates a peer whose clock runs a little behind, until 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 30);
  // Has to come before the subject key identifier below, which is a hash of this key.
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvan tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer. Its subject name must be complete by now, as it
  // is copied into the issuer field.
  X509* issuer = issuerCert != nullptr ? issuerCert : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  if (ca) {
    if (auto r = addExt(x.get(), issuer, NID_basic_constraints, "critical,CA:TRUE"); !r)
      return Fail(r.error());
    if (auto r = addExt(x.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign"); !r)
      return Fail(r.error());
  } else {
    // Both usages are granted, so one kind of leaf serves for servers and for client certificates.
    if (auto r = addExt(x.get(), issuer, NID_basic_constraints, "CA:FALSE"); !r) return Fail(r.error());
    if (auto r = addExt(x.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth"); !r)
      return Fail(r.error());
  }
  if (auto r = addExt(x.get(), issuer, NID_subject_key_identifier, "hash"); !r) return Fail(r.error());
  // "keyid:always" fails if the issuer has no subject key identifier; the root has one because it
  // came through this function too.
  if (issuerCert != nullptr) {
    if (auto r = addExt(x.get(), issuer, NID_authority_key_identifier, "keyid:always"); !r)
      return Fail(r.error());
  }
  if (!san.empty()) {
    if (auto r = addExt(x.get(), issuer, NID_subject_alt_name, san); !r) return Fail(r.error());
  }
  // Signing comes last, since the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so 0 is the failure value and success is not 1.
  if (X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return Fail("testca: signing: " + OpensslError());
  }
  return x;
}

std::string sanOf(const std::string& dnsNames, const std::string& ips) {
  std::string out;
  auto add = [&](const std::string& list, const char* kind) {
    size_t pos = 0;
    while (pos < list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      if (comma > pos) {
        if (!out.empty()) out += ',';
        out += kind;
        out += list.substr(pos, comma - pos);
      }
      pos = comma + 1;
    }
  };
  add(dnsNames, "DNS:");
  add(ips, "IP:");
  return out;
}

// Both texts are made before a file is touched, so an encoding error writes nothing; a failed
// write can leave the earlier files behind. Files of the same stem are overwritten. The .pem holds
// the certificate first, then the key.
Result<CertKey> writeCertKey(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  auto c = pemOfCert(cert);
  if (!c) return Fail(c.error());
  auto k = pemOfKey(key);
  if (!k) return Fail(k.error());
  CertKey out;
  out.certPem = *c;
  out.keyPem = *k;
  out.certFile = dir + "/" + stem + ".crt";
  out.keyFile = dir + "/" + stem + ".key";
  out.pemFile = dir + "/" + stem + ".pem";
  if (auto r = WriteFile(out.certFile, out.certPem); !r) return Fail(r.error());
  // Readable by all: the server may read its key after dropping to its own user.
  if (auto r = WriteFile(out.keyFile, out.keyPem, 0644); !r) return Fail(r.error());
  if (auto r = WriteFile(out.pemFile, out.certPem + out.keyPem, 0644); !r) return Fail(r.error());
  return out;
}

}  // namespace

// Empties the calling thread's queue, so that old entries do not turn up in the message of a
// later, unrelated failure. Several entries are joined with "; ".
std::string OpensslError() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    e = ERR_get_error();
  }
  return out.empty() ? "unknown error" : out;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Status WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  // The umask can narrow the mode given to open (0644 under umask 077 becomes 0600), and a file
  // that already exists keeps its old mode. The fchmod after the loop sets the exact mode in both
  // cases.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may take less than it was given, so the loop goes on from done; an interrupted call is
  // simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

Result<TempDir> TempDir::Make(const std::string& prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X in place, so it needs a writable string, and templ afterwards holds
  // the real path.
  std::string templ = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    return Fail(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno)));
  return TempDir(templ);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  // An empty path means there is no folder to remove, as after a move assignment, which clears its
  // source. Without this test the old owner would delete a folder that now belongs to another.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Get fills key and cert before it hands the CA out, and they stay unchanged after that. mu
// serialises ServerCert and Issue, and server caches the result of the former. dir ties the
// folder's life to this object.
struct TestCA::Impl {
  std::optional<TempDir> dir;
  PKeyPtr key;
  X509Ptr cert;
  std::mutex mu;
  std::optional<CertKey> server;
  PKeyPtr serverKey;
};

// Defined here, after Impl, because destroying impl_ needs the complete type.
TestCA::~TestCA() = default;

// Builds the CA on the first call, under a lock, and returns the same pointer from then on; the
// static keeps ownership. A first failure is remembered and returned to later callers, with no
// second attempt.
Result<TestCA*> TestCA::Get() {
  static std::mutex mu;
  static std::unique_ptr<TestCA> ca;
  static std::optional<Error> failed;
  std::lock_guard lk(mu);
  if (ca) return ca.get();
  if (failed) return Fail(*failed);
  auto fail = [&](Error e) -> Result<TestCA*> {
    failed = e;
    return Fail(std::move(e));
  };
  std::unique_ptr<TestCA> made(new TestCA());
  made->impl_ = std::make_unique<Impl>();
  // mkdtemp creates the folder with mode 0700; it is widened to 0755 below so that a server
  // running as another user can reach the files in it.
  auto dir = TempDir::Make("tolvan-ca");
  if (!dir) return fail(dir.error());
  ::chmod(dir->Path().c_str(), 0755);
  made->dir_ = dir->Path();
  made->impl_->dir.emplace(std::move(*dir));
  auto key = newKey();
  if (!key) return fail(key.error());
  auto cert = makeCert(key->get(), "Tolvan test CA", nullptr, nullptr, true, "");
  if (!cert) return fail(cert.error());
  auto pem = pemOfCert(cert->get());
  if (!pem) return fail(pem.error());
  made->caFile_ = made->dir_ + "/ca.pem";
  if (auto r = WriteFile(made->caFile_, *pem); !r) return fail(r.error());
  made->impl_->key = std::move(*key);
  made->impl_->cert = std::move(*cert);
  // Set before any client of this process dials (the CA is made first):
  // OpenSSL reads it for the default trusted roots on every new context.
  ::setenv("SSL_CERT_FILE", made->caFile_.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Published last, so a CA that failed halfway is never returned.
  ca = std::move(made);
  return ca.get();
}

Result<CertKey> TestCA::ServerCert() {
  std::lock_guard lk(impl_->mu);
  // The first success is reused, so callers share one key and one set of files. A failure is not
  // stored, and the next call tries again.
  if (impl_->server) return *impl_->server;
  auto key = newKey();
  if (!key) return Fail(key.error());
  auto cert = makeCert(key->get(), "localhost", impl_->cert.get(), impl_->key.get(), false,
                       sanOf("localhost", "127.0.0.1"));
  if (!cert) return Fail(cert.error());
  auto out = writeCertKey(dir_, "server", cert->get(), key->get());
  if (!out) return Fail(out.error());
  impl_->server = *out;
  return *out;
}

Result<CertKey> TestCA::Issue(const std::string& commonName, const std::string& dnsNames,
                              const std::string& ips) {
  std::lock_guard lk(impl_->mu);
  auto key = newKey();
  if (!key) return Fail(key.error());
  auto cert =
      makeCert(key->get(), commonName, impl_->cert.get(), impl_->key.get(), false, sanOf(dnsNames, ips));
  if (!cert) return Fail(cert.error());
  // makeCert has already taken one number for the serial, so the name gets the next: with the
  // counter at 3 the certificate is numbered from 3 and its files are called issued-4. The names
  // therefore never repeat within the process.
  const std::string stem = fmt::format("issued-{}", nextSerial.fetch_add(1));
  return writeCertKey(dir_, stem, cert->get(), key->get());
}

Result<CertKey> MakeSelfSigned(const std::string& dir, const std::string& stem,
                               const std::string& commonName) {
  auto key = newKey();
  if (!key) return Fail(key.error());
  // commonName goes into the subject alone; the alternative names are fixed to localhost and
  // 127.0.0.1. CA:FALSE and the lack of an issuer keep it outside the test CA's chain.
  auto cert = makeCert(key->get(), commonName, nullptr, nullptr, false, sanOf("localhost", "127.0.0.1"));
  if (!cert) return Fail(cert.error());
  return writeCertKey(dir, stem, cert->get(), key->get());
}

// Hashes the certificate's DER form, not the PEM text, so line breaks make no difference. Reads
// the first certificate in the text and returns 40 lower-case hex digits without colons.
Result<std::string> CertificateSHA1(const std::string& certPem) {
  BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  if (!bio) return Fail("sha1: " + OpensslError());
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return Fail("sha1: reading certificate: " + OpensslError());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x.get(), EVP_sha1(), md, &n) != 1) return Fail("sha1: " + OpensslError());
  std::string hex;
  // Two digits per byte, zero-padded: 0x0a must give "0a", or the string would come out short.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Asks the openssl command for the fingerprint, apart from the library calls used above. Gives
// lower-case hex with the colons kept, "ab:cd:...", or an empty string when the command cannot be
// started or prints no "=".
std::string OpensslFingerprintSHA256(const std::string& certFile) {
  const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + certFile + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  // "sha256 Fingerprint=AB:CD:...\n" (the label's case differs by version)
  const auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quorletest
