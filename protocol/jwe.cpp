#include "protocol/jwe.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <array>

#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/error_text.h"
#include "protocol/messages.h"
#include "protocol/openssl_util.h"
#include "pkg/base/print.h"

namespace protocol {


namespace {

void AppendLength(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void AppendWithLength(std::string& out, std::string_view bytes) {
  AppendLength(out, bytes.size());
  out += bytes;
}

}  // namespace

std::expected<std::string, std::string> BuildAPU(const Key& ephemeralKey) {
  auto point = P256PublicPoint(ephemeralKey);
  if (!point) return std::unexpected(point.error());
  std::string apu;
  apu.reserve(kPartyUInfoSize);
  AppendWithLength(apu, "APPLE");
  AppendWithLength(apu, *point);
  return apu;
}

std::string DecodeAPVLeniently(std::string_view apv) {
  std::string out;
  std::array<std::uint32_t, 4> group{};
  std::size_t filled = 0;
  auto flush = [&] {
    // `filled` sextets give filled * 6 / 8 whole bytes; spare bits are ignored.
    const std::uint32_t n = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    for (std::size_t i = 0; i < filled * 6 / 8; ++i) out += static_cast<char>((n >> (16 - 8 * i)) & 0xff);
    group = {};
    filled = 0;
  };
  for (char c : apv) {
    if (c == '\r' || c == '\n') continue;
    const std::size_t v = kBase64URLAlphabet.find(c);
    if (v == kBase64URLAlphabet.npos) return out;  // the group that holds it is dropped
    group[filled++] = static_cast<std::uint32_t>(v);
    if (filled == 4) flush();
  }
  if (filled > 1) flush();
  return out;
}

std::expected<std::string, std::string> ConcatKDF(std::string_view z, std::string_view partyUInfo,
                                                  std::string_view partyVInfo) {
  static EVP_KDF* const kSSKDF = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
  std::string info;
  AppendWithLength(info, "A256GCM");
  AppendWithLength(info, partyUInfo);
  AppendWithLength(info, partyVInfo);
  AppendLength(info, 256);

  std::unique_ptr<EVP_KDF_CTX, openssl::Deleter<EVP_KDF_CTX_free>> ctx(
      kSSKDF ? EVP_KDF_CTX_new(kSSKDF) : nullptr);
  char digest[] = "SHA256";
  std::string secret(z);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(32, '\0');
  const bool ok = ctx && EVP_KDF_derive(ctx.get(), openssl::Bytes(key), key.size(), params) == 1;
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) return std::unexpected(base::OpenSSLError("concat kdf failed"));
  return key;
}

std::expected<std::string, std::string> EncryptTokenWithA256GCM(
    std::string_view jweBodyCompact, const Key& deviceEncryptionPublicKey, std::string_view apv) {
  auto ephemeral = GenerateP256Key();
  if (!ephemeral) {
    base::Println("error making ephemeral key");
    return std::unexpected(ephemeral.error());
  }
  auto apu = BuildAPU(*ephemeral);
  if (!apu) return std::unexpected(apu.error());
  const std::string apv_bytes = DecodeAPVLeniently(apv);

  if (!IsP256Key(deviceEncryptionPublicKey)) {
    return std::unexpected(std::string("ecdh-es: device key is not a P-256 key"));
  }
  auto z = DeriveSharedSecret(*ephemeral, deviceEncryptionPublicKey);
  if (!z) return std::unexpected(z.error());
  auto content_key = ConcatKDF(*z, *apu, apv_bytes);
  OPENSSL_cleanse(z->data(), z->size());
  if (!content_key) return std::unexpected(content_key.error());

  const std::string_view point = std::string_view(*apu).substr(kPartyUInfoSize - 64);
  const ResponseHeader header{
      .Encryption = "A256GCM",
      .KeyID = "ephemeralKey",
      .EphemeralPublicKey = {.Y = Base64URL(point.substr(32)),
                             .X = Base64URL(point.substr(0, 32)),
                             .KeyType = "EC",
                             .Curve = "P-256"},
      .APU = Base64URL(*apu),
      .Type = "platformsso-login-response+jwt",
      .Algorithm = "ECDH-ES",
      .APV = std::string(apv),
  };
  const std::string protected_text = Base64URL(ToJSON(header));

  auto iv = RandomBytes(kGCMNonceSize);
  if (!iv) return std::unexpected(iv.error());
  auto sealed = SealAESGCM(*content_key, *iv, jweBodyCompact, protected_text);
  OPENSSL_cleanse(content_key->data(), content_key->size());
  if (!sealed) return std::unexpected(sealed.error());

  const std::string_view ciphertext = std::string_view(*sealed).substr(0, jweBodyCompact.size());
  const std::string_view tag = std::string_view(*sealed).substr(jweBodyCompact.size());
  return protected_text + ".." + Base64URL(*iv) + "." + Base64URL(ciphertext) + "." + Base64URL(tag);
}

}  // namespace protocol
