#pragma once
// Owning pointers to the OpenSSL objects the repository holds, with the one deleter that frees each
// kind. OpenSSL's headers are heavy: include this only from .cc files that use OpenSSL anyway; they
// link OpenSSL themselves.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ostrel {

struct OpenSSLFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;
using BioPtr = OpenSSLPtr<BIO>;
using PkeyPtr = OpenSSLPtr<EVP_PKEY>;
using X509Ptr = OpenSSLPtr<X509>;

}  // namespace ostrel
