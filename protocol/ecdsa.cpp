/*
 * Converts between the fixed-length r || s signatures used here and the DER form that OpenSSL's
 * EVP calls produce and accept. Signing makes a DER signature, parses it and writes both numbers
 * at full width; verifying splits the input in half, rebuilds the DER and lets EVP check it.
 */
#include "protocol/ecdsa.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkg/base/error_text.h"
#include "protocol/openssl_util.h"

namespace protocol {

using openssl::Bytes;

namespace {
using SigPtr = std::unique_ptr<ECDSA_SIG, openssl::Deleter<ECDSA_SIG_free>>;
}  // namespace

std::expected<std::string, std::string> SignRawECDSA(const Key& key, const EVP_MD* digest,
                                                     std::size_t half, std::string_view input) {
  openssl::MDCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // With a null output, EVP_DigestSign only reports the largest size the signature can take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, Bytes(input), input.size()) != 1) {
    return std::unexpected(base::OpenSSLError("ecdsa: signing failed"));
  }
  std::string der(der_len, '\0');
  // This call lowers `der_len` to the bytes really written, since DER integers vary in length; the
  // parse below must use it and not der.size().
  if (EVP_DigestSign(ctx.get(), Bytes(der), &der_len, Bytes(input), input.size()) != 1) {
    return std::unexpected(base::OpenSSLError("ecdsa: signing failed"));
  }
  const unsigned char* p = Bytes(der);
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return std::unexpected(base::OpenSSLError("ecdsa: signing failed"));
  // Each number is padded with zeros on the left: with `half` 32, a 31-byte r gets one zero byte
  // and the result is still 64 bytes. A number too long for its half gives -1.
  std::string raw(2 * half, '\0');
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), Bytes(raw), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), Bytes(raw) + half, static_cast<int>(half)) < 0) {
    return std::unexpected(base::OpenSSLError("ecdsa: signature too long"));
  }
  return raw;
}

bool VerifyRawECDSA(const Key& key, const EVP_MD* digest, std::string_view input,
                    std::string_view signature) {
  // The halves are cut from the signature's own length, so 64 bytes give two numbers of 32; an odd
  // or empty input cannot be split.
  if (signature.empty() || signature.size() % 2 != 0) return false;
  const int half = static_cast<int>(signature.size() / 2);
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(Bytes(signature), half, nullptr);
  BIGNUM* s = BN_bin2bn(Bytes(signature) + half, half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success. Until then they are freed by hand,
  // and BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  openssl::MDCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = der_len > 0 && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), Bytes(input),
                                   input.size()) == 1;
  OPENSSL_free(der);
  // A failed check leaves entries in the thread's OpenSSL error queue, where a later failure could
  // be reported with their text.
  ERR_clear_error();
  return ok;
}

}  // namespace protocol
