#pragma once
// Move-only owners of OpenSSL handles. Only for code that includes OpenSSL's
// headers itself: the library's public headers do not.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quorle {

template <class T, void (*F)(T*)>
struct OsslFree {
  void operator()(T* p) const { F(p); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;

}  // namespace quorle
