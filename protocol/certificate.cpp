/*
 * Makes a fresh P-256 key, wraps its public half in a server certificate signed by that same key,
 * and returns the key as PEM and the certificate as DER. Every OpenSSL step sits in one chain of
 * conditions, so the first that fails skips the rest and the caller gets an error string, not a
 * half-built certificate. Signing ends the chain because the signature covers the fields set
 * before it.
 */
#include "protocol/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/error_text.h"
#include "protocol/key.h"
#include "protocol/openssl_util.h"

namespace protocol {
namespace {

using openssl::X509Ptr;
using NamePtr = std::unique_ptr<X509_NAME, openssl::Deleter<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, openssl::Deleter<X509_EXTENSION_free>>;

constexpr std::time_t kValidity = 365 * 24 * 60 * 60;

// `value` uses OpenSSL's config syntax, where a leading "critical," marks the extension critical.
// X509_add_ext stores a copy, so `ext` is still freed here; -1 appends, which keeps the extensions
// in call order.
bool AddExtension(X509* cert, int nid, const char* value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<GeneratedCertificate, std::string> GenerateCertificate(std::string_view user) {
  auto key = GenerateP256Key();
  if (!key) return std::unexpected(key.error());
  const std::time_t not_before = base::Now();
  const std::time_t not_after = base::Now() + kValidity;

  X509Ptr cert(X509_new());
  NamePtr name(X509_NAME_new());
  // The size check must precede the cast to int. OpenSSL also limits an organization name to 1 to
  // 64 characters, so an empty or longer `user` ends in the error below. Subject and issuer each
  // copy `name`.
  const bool built =
      cert && name && user.size() <= INT_MAX &&
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                                 openssl::Bytes(user), static_cast<int>(user.size()), -1, 0) == 1 &&
      X509_set_subject_name(cert.get(), name.get()) == 1 &&
      X509_set_issuer_name(cert.get(), name.get()) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) != nullptr &&
      X509_set_pubkey(cert.get(), key->get()) == 1 &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      X509_sign(cert.get(), key->get(), EVP_sha256()) > 0;
  if (!built) return std::unexpected(base::OpenSSLError("x509: certificate creation failed"));

  // Starting from null makes i2d_X509 allocate the buffer, which then belongs to this function: it
  // is copied into a string and released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return std::unexpected(base::OpenSSLError("x509: certificate encoding failed"));
  std::string certificate(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);

  auto pem = PEMBlockForKey(*key);
  if (!pem) return std::unexpected(pem.error());
  return GeneratedCertificate{std::move(*pem), std::move(certificate)};
}

}  // namespace protocol
