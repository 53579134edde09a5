#pragma once
// Move-only owners of the OpenSSL handles the harness uses, and the one place
// where OpenSSL's error queue becomes text.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "quorle/internal/ossl.h"

namespace quorletest {

using quorle::OsslFree;
using quorle::PKeyPtr;
using quorle::SslCtxPtr;
using quorle::SslPtr;
using quorle::X509Ptr;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;

// Drains OpenSSL's error queue into one line.
std::string OpensslError();
// The contents of a memory BIO.
std::string BioText(BIO* bio);

}  // namespace quorletest
