#include "protocol/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "pkg/base/error_text.h"
#include "protocol/openssl_util.h"

namespace protocol {

using openssl::Bytes;

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, openssl::Deleter<EVP_CIPHER_CTX_free>>;

// The cipher for a key length, fetched once per process.
std::expected<const EVP_CIPHER*, std::string> CipherFor(std::size_t key_size) {
  static EVP_CIPHER* const kCiphers[] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
  };
  if (key_size != 16 && key_size != 24 && key_size != 32) {
    return std::unexpected("crypto/aes: invalid key size " + std::to_string(key_size));
  }
  const EVP_CIPHER* cipher = kCiphers[(key_size - 16) / 8];
  if (cipher == nullptr) return std::unexpected(base::OpenSSLError("aes-gcm: cipher unavailable"));
  return cipher;
}

// A context set up for `key` and `nonce`, encrypting or decrypting.
std::expected<CipherCtxPtr, std::string> Start(std::string_view key, std::string_view nonce,
                                               std::string_view aad, bool encrypt) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return std::unexpected(cipher.error());
  if (nonce.size() != kGCMNonceSize) return std::unexpected(std::string("aes-gcm: nonce must be 12 bytes"));
  if (aad.size() > INT_MAX) return std::unexpected(std::string("aes-gcm: input too long"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), *cipher, Bytes(key), Bytes(nonce), encrypt ? 1 : 0, nullptr) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(base::OpenSSLError("aes-gcm: set-up failed"));
  }
  return ctx;
}

}  // namespace

std::expected<std::string, std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                                                   std::string_view plaintext, std::string_view aad) {
  auto ctx = Start(key, nonce, aad, true);
  if (!ctx) return std::unexpected(ctx.error());
  if (plaintext.size() > INT_MAX - kGCMTagSize) return std::unexpected(std::string("aes-gcm: input too long"));
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  int len = 0;
  int final_len = 0;
  if (EVP_EncryptUpdate(ctx->get(), Bytes(out), &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), Bytes(out) + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, Bytes(out) + plaintext.size()) != 1) {
    return std::unexpected(base::OpenSSLError("aes-gcm: encryption failed"));
  }
  return out;
}

std::expected<std::string, std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                                                   std::string_view sealed, std::string_view aad) {
  auto ctx = Start(key, nonce, aad, false);
  if (!ctx) return std::unexpected(ctx.error());
  if (sealed.size() < kGCMTagSize) return std::unexpected(std::string("cipher: message authentication failed"));
  if (sealed.size() > INT_MAX) return std::unexpected(std::string("aes-gcm: input too long"));
  const std::size_t text_size = sealed.size() - kGCMTagSize;
  std::string tag(sealed.substr(text_size));
  std::string out(text_size, '\0');
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptUpdate(ctx->get(), Bytes(out), &len, Bytes(sealed), static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), Bytes(out) + len, &final_len) != 1) {
    base::OpenSSLError("");
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::string("cipher: message authentication failed"));
  }
  return out;
}

std::expected<std::string, std::string> RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > INT_MAX || RAND_bytes(Bytes(bytes), static_cast<int>(n)) != 1) {
    return std::unexpected(base::OpenSSLError("random source failed"));
  }
  return bytes;
}

}  // namespace protocol
