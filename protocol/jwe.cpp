/*
 * Seals plaintext into compact JWEs for a recipient's P-256 key and opens such JWEs again. Both
 * directions run the same chain: an ECDH secret goes through ConcatKDF to give the AES-GCM key,
 * and the encoded header text is authenticated along with the ciphertext. The two sides agree only
 * if they feed identical PartyUInfo and PartyVInfo bytes to the KDF, which is why sealing takes
 * the apv both as header text and as decoded bytes. The only state kept between calls is the
 * fetched KDF algorithm.
 */
#include "protocol/jwe.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <boost/json.hpp>

#include <array>
#include <vector>

#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/error_text.h"
#include "protocol/messages.h"
#include "protocol/openssl_util.h"
#include "pkg/base/print.h"

namespace protocol {


namespace {

// Writes the low 32 bits of `n`, most significant byte first: 256 becomes 00 00 01 00. A length of
// 2^32 or more would lose its upper bits.
void AppendLength(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void AppendWithLength(std::string& out, std::string_view bytes) {
  AppendLength(out, bytes.size());
  out += bytes;
}

}  // namespace

// The size is fixed at 4 + 5 + 4 + 65 = 78 bytes. SealCompactJWE relies on the point being last
// when it cuts the coordinates back out.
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
    // Two sextets give one byte and three give two. For "QUJD" the sextets 16, 20, 9, 3 join to
    // 0x414243, which is written as "ABC".
    for (std::size_t i = 0; i < filled * 6 / 8; ++i) out += static_cast<char>((n >> (16 - 8 * i)) & 0xff);
    // Unused slots must be zero again, because a short last group still combines all four.
    group = {};
    filled = 0;
  };
  for (char c : apv) {
    if (c == '\r' || c == '\n') continue;
    const std::size_t v = kBase64URLAlphabet.find(c);
    // Returning without flush() discards the sextets gathered so far, so "QUJDQUI=" gives only
    // "ABC".
    if (v == kBase64URLAlphabet.npos) return out;  // the group that holds it is dropped
    group[filled++] = static_cast<std::uint32_t>(v);
    if (filled == 4) flush();
  }
  // A single leftover sextet holds six bits, too few for a byte.
  if (filled > 1) flush();
  return out;
}

std::expected<std::string, std::string> ConcatKDF(std::string_view z, std::string_view partyUInfo,
                                                  std::string_view partyVInfo) {
  // Fetched at the first call and kept for the life of the process. If the fetch fails, the null
  // pointer is kept too, and each later call ends in the error below.
  static EVP_KDF* const kSSKDF = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
  std::string info;
  AppendWithLength(info, "A256GCM");
  AppendWithLength(info, partyUInfo);
  AppendWithLength(info, partyVInfo);
  // The wanted key length in bits, 32 * 8, as a bare number with no length prefix of its own.
  AppendLength(info, 256);

  std::unique_ptr<EVP_KDF_CTX, openssl::Deleter<EVP_KDF_CTX_free>> ctx(
      kSSKDF ? EVP_KDF_CTX_new(kSSKDF) : nullptr);
  // OSSL_PARAM takes non-const pointers, hence this array and the copy of `z`. The parameters only
  // point at these buffers, so they must outlive the derive call.
  char digest[] = "SHA256";
  std::string secret(z);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(32, '\0');
  // 32 bytes is exactly one SHA-256 output, so a single hash round yields the key.
  const bool ok = ctx && EVP_KDF_derive(ctx.get(), openssl::Bytes(key), key.size(), params) == 1;
  // Wiped before the result is looked at, so that success and failure both clear the copy.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) return std::unexpected(base::OpenSSLError("concat kdf failed"));
  return key;
}

std::expected<std::string, std::string> SealCompactJWE(std::string_view plaintext, const Key& recipientKey,
                                                       const JWENames& names, std::string_view apvText,
                                                       std::string_view apvBytes) {
  auto ephemeral = GenerateP256Key();
  if (!ephemeral) {
    base::Println("error making ephemeral key");
    return std::unexpected(ephemeral.error());
  }
  auto apu = BuildAPU(*ephemeral);
  if (!apu) return std::unexpected(apu.error());

  if (!IsP256Key(recipientKey)) {
    return std::unexpected(std::string("ecdh-es: device key is not a P-256 key"));
  }
  auto z = DeriveSharedSecret(*ephemeral, recipientKey);
  if (!z) return std::unexpected(z.error());
  auto content_key = ConcatKDF(*z, *apu, apvBytes);
  // The secret is cleared before the error check, since it is not needed whether or not the
  // derivation worked.
  OPENSSL_cleanse(z->data(), z->size());
  if (!content_key) return std::unexpected(content_key.error());

  // Offset 78 - 64 = 14 skips the 13 bytes up to the point and its leading 04, leaving x in bytes
  // 0 to 31 and y in 32 to 63.
  const std::string_view point = std::string_view(*apu).substr(kPartyUInfoSize - 64);
  const ResponseHeader header{
      .Encryption = "A256GCM",
      .KeyID = std::string(names.key_id),
      .EphemeralPublicKey = {.Y = Base64URL(point.substr(32)),
                             .X = Base64URL(point.substr(0, 32)),
                             .KeyType = "EC",
                             .Curve = "P-256"},
      .APU = Base64URL(*apu),
      .Type = std::string(names.type),
      .Algorithm = "ECDH-ES",
      .APV = std::string(apvText),
  };
  // This exact text is both sent and authenticated. Serializing the header a second time for
  // either use could break the match.
  const std::string protected_text = Base64URL(ToJSON(header));

  auto iv = RandomBytes(kGCMNonceSize);
  if (!iv) return std::unexpected(iv.error());
  auto sealed = SealAESGCM(*content_key, *iv, plaintext, protected_text);
  OPENSSL_cleanse(content_key->data(), content_key->size());
  if (!sealed) return std::unexpected(sealed.error());

  // GCM ciphertext is as long as its plaintext, so the plaintext size marks where the tag begins.
  const std::string_view ciphertext = std::string_view(*sealed).substr(0, plaintext.size());
  const std::string_view tag = std::string_view(*sealed).substr(plaintext.size());
  // The double dot encloses the empty encrypted-key part, because direct agreement wraps no key.
  return protected_text + ".." + Base64URL(*iv) + "." + Base64URL(ciphertext) + "." + Base64URL(tag);
}

std::expected<std::string, std::string> EncryptTokenWithA256GCM(
    std::string_view jweBodyCompact, const Key& deviceEncryptionPublicKey, std::string_view apv) {
  // The apv travels in the header exactly as received, while its decoded bytes go into the key
  // derivation.
  return SealCompactJWE(jweBodyCompact, deviceEncryptionPublicKey,
                        {.type = "platformsso-login-response+jwt", .key_id = "ephemeralKey"}, apv,
                        DecodeAPVLeniently(apv));
}

namespace {

namespace json = boost::json;

std::unexpected<std::string> Error(std::string_view text) {
  return std::unexpected("jwe: " + std::string(text));
}

// Keeps empty parts, so "a..b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == text.npos) return parts;
    start = end + 1;
  }
}

// The base64url text member `key` of `object`, decoded; absent gives no bytes.
std::optional<std::string> Bytes(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  // An absent "apu" or "apv" thus counts as empty party info, while an absent coordinate fails the
  // caller's 32-byte check.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return DecodeBase64URL(v->get_string());
}

bool HasText(const json::object& object, std::string_view key, std::string_view want) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() && v->get_string() == want;
}

}  // namespace

std::expected<OpenedJWE, std::string> OpenCompactJWE(std::string_view jwe, const Key& recipientKey,
                                                     std::optional<std::string_view> partyVInfo) {
  const std::vector<std::string_view> parts = Split(jwe, '.');
  if (parts.size() != 5) return Error("compact form must have five parts");
  if (!parts[1].empty()) return Error("encrypted key must be empty for ECDH-ES");
  auto header_text = DecodeBase64URL(parts[0]);
  if (!header_text) return Error("header is not base64url");
  boost::system::error_code ec;
  json::value header = json::parse(*header_text, ec);
  if (ec || !header.is_object()) return Error("header is not a JSON object");
  const json::object& h = header.get_object();
  if (!HasText(h, "alg", "ECDH-ES") || !HasText(h, "enc", "A256GCM")) {
    return Error("header must say ECDH-ES and A256GCM");
  }
  const json::value* epk = h.if_contains("epk");
  if (epk == nullptr || !epk->is_object() || !HasText(epk->get_object(), "kty", "EC") ||
      !HasText(epk->get_object(), "crv", "P-256")) {
    return Error("epk must be a P-256 key");
  }
  auto x = Bytes(epk->get_object(), "x");
  auto y = Bytes(epk->get_object(), "y");
  if (!x || !y || x->size() != 32 || y->size() != 32) return Error("epk coordinates must be 32 bytes");
  // The 04 prefix marks an uncompressed point. P256KeyFromPoint rejects coordinates that are not
  // on the curve.
  auto ephemeral = P256KeyFromPoint("\x04" + *x + *y);
  if (!ephemeral) return std::unexpected(ephemeral.error());

  auto apu = Bytes(h, "apu");
  // When the caller supplies the bytes, the header's "apv" is not read at all, so a malformed one
  // is no error then.
  std::optional<std::string> apv = partyVInfo ? std::optional<std::string>(*partyVInfo) : Bytes(h, "apv");
  if (!apu || !apv) return Error("apu and apv must be base64url");

  // The same secret as the sender's, reached with the private and public roles swapped. A
  // recipient key on another curve is refused in this call.
  auto z = DeriveSharedSecret(recipientKey, *ephemeral);
  if (!z) return std::unexpected(z.error());
  auto key = ConcatKDF(*z, *apu, *apv);
  OPENSSL_cleanse(z->data(), z->size());
  if (!key) return std::unexpected(key.error());

  auto iv = DecodeBase64URL(parts[2]);
  auto ciphertext = DecodeBase64URL(parts[3]);
  auto tag = DecodeBase64URL(parts[4]);
  // Ciphertext and tag are joined below, so the tag length has to be checked while they are still
  // separate.
  if (!iv || !ciphertext || !tag || tag->size() != kGCMTagSize) {
    return Error("iv, ciphertext and tag must be base64url, the tag 16 bytes");
  }
  // The additional data is the header part as it arrived, not a re-encoding of the parsed JSON.
  auto plaintext = OpenAESGCM(*key, *iv, *ciphertext + *tag, parts[0]);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plaintext) return std::unexpected(plaintext.error());
  return OpenedJWE{std::move(*header_text), std::move(*plaintext)};
}

}  // namespace protocol
