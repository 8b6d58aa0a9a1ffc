// Owning pointers for OpenSSL objects and byte views for OpenSSL calls, for
// every component that calls OpenSSL itself: a pointer frees its object with
// the matching *_free function.
#ifndef LANYARD_PROTOCOL_OPENSSL_UTIL_H_
#define LANYARD_PROTOCOL_OPENSSL_UTIL_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace protocol::openssl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};

using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// The bytes written to a memory BIO so far.
std::string BIOContents(BIO* bio);

// A read-only memory BIO over `bytes`.
BIOPtr MemoryBIO(std::string_view bytes);

// The 32 bytes of the SHA-256 digest of `bytes`, or OpenSSL's error.
std::expected<std::string, std::string> SHA256(std::string_view bytes);

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace protocol::openssl

#endif  // LANYARD_PROTOCOL_OPENSSL_UTIL_H_
