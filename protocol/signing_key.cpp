/*
 * Makes P-256 key records and turns a stored record back into a usable key. Both makers go through
 * CreateKey and differ only in the record's PK and in the callback that derives the KID, one from
 * the private scalar, the other from the key. Each step that can fail returns its error at once,
 * so a caller gets a complete record or none.
 */
#include "protocol/signing_key.h"

#include <openssl/crypto.h>

#include "protocol/base64.h"
#include "protocol/openssl_util.h"

namespace protocol {

std::expected<Key, std::string> SigningKey::PrivateKey() const { return ECPrivateKeyFromPEM(Pem); }

namespace {

// A record for a new P-256 key, named by `pk` and the key id `kid_of` gives
// it from its scalar and its public point.
std::expected<SigningKey, std::string> CreateKey(
    std::string_view pk, std::expected<std::string, std::string> (*kid_of)(const Key& key, std::string_view scalar)) {
  auto key = GenerateP256Key();
  if (!key) return std::unexpected(key.error());
  auto pem = EncodePrivateKey(*key);
  if (!pem) return std::unexpected(pem.error());
  auto scalar = PrivateScalar(*key);
  if (!scalar) return std::unexpected(scalar.error());
  auto point = P256PublicPoint(*key);
  if (!point) return std::unexpected(point.error());

  auto kid = kid_of(*key, *scalar);
  if (!kid) return std::unexpected(kid.error());
  // The point is 65 bytes, 0x04 then x then y; dropping the first byte leaves x at 0 to 31 and y
  // at 32 to 63.
  const std::string_view xy = std::string_view(*point).substr(1);
  SigningKey jwks{
      .PK = std::string(pk),
      .Category = "currentKey",
      .KID = std::move(*kid),
      .X = Base64URL(xy.substr(0, 32)),
      .Y = Base64URL(xy.substr(32)),
      .D = Base64URL(*scalar),
      .Pem = std::move(*pem),
  };
  // The raw scalar may be wiped only here, after kid_of and D have read it.
  OPENSSL_cleanse(scalar->data(), scalar->size());
  return jwks;
}

}  // namespace

std::expected<SigningKey, std::string> CreateSigningKey() {
  return CreateKey("jwks", [](const Key&, std::string_view scalar) -> std::expected<std::string, std::string> {
    auto digest = openssl::SHA256(scalar);
    if (!digest) return std::unexpected(digest.error());
    return Base64URL(*digest);
  });
}

std::expected<SigningKey, std::string> CreateEncryptionKey() {
  return CreateKey("encryption", [](const Key& key, std::string_view) { return DeviceKeyID(key); });
}

}  // namespace protocol
