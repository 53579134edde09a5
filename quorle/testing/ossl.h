#pragma once
// Move-only owners of the OpenSSL handles the harness uses, and the one place
// where OpenSSL's error queue becomes text.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quorletest {

template <class T, void (*F)(T*)>
struct OsslFree {
  void operator()(T* p) const { F(p); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<SSL, SSL_free>>;

// Drains OpenSSL's error queue into one line.
std::string OpensslError();
// The contents of a memory BIO.
std::string BioText(BIO* bio);

}  // namespace quorletest
