/*
 * Wraps OpenSSL's X.509 calls so that a parsed certificate can be read as plain strings and bytes.
 * FromDER is the way in: it hands the parsed handle to a Certificate, whose deleter frees it, and
 * the accessors then read through that handle. Failures come back as nullopt or an empty result,
 * with OpenSSL's per-thread error queue cleared.
 */
#include "quorle/userstats.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <limits>

namespace quorle {

void Certificate::Free::operator()(x509_st* c) const { X509_free(c); }

std::optional<Certificate> Certificate::FromDER(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return std::nullopt;
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it parsed, which the length check below relies on.
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) {
    // Leave no stale entry behind for the TLS code on this thread.
    ERR_clear_error();
    return std::nullopt;
  }
  // From here cert owns the handle, so the early return below frees it too.
  Certificate cert(c);
  // Bytes after the certificate make the entry something else.
  if (p != der.data() + der.size()) return std::nullopt;
  return cert;
}

std::string Certificate::Subject() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string out;
  if (X509_NAME_print_ex(bio, X509_get_subject_name(cert_.get()), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before BIO_free.
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string Certificate::CommonName() const {
  X509_NAME* name = X509_get_subject_name(cert_.get());
  // Starting from -1 finds the first common name if there are several.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<uint8_t> Certificate::DER() const {
  // A null output only measures the encoding; the second call writes it and advances p, not out.
  const int n = i2d_X509(cert_.get(), nullptr);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert_.get(), &p);
  return out;
}

}  // namespace quorle
