#include "protocol/signing_key.h"

#include <openssl/crypto.h>

#include "protocol/base64.h"
#include "protocol/openssl_util.h"

namespace protocol {

std::expected<Key, std::string> SigningKey::PrivateKey() const { return ECPrivateKeyFromPEM(Pem); }

std::expected<SigningKey, std::string> CreateSigningKey() {
  auto key = GenerateP256Key();
  if (!key) return std::unexpected(key.error());
  auto pem = EncodePrivateKey(*key);
  if (!pem) return std::unexpected(pem.error());
  auto scalar = PrivateScalar(*key);
  if (!scalar) return std::unexpected(scalar.error());
  auto point = P256PublicPoint(*key);
  if (!point) return std::unexpected(point.error());

  auto digest = openssl::SHA256(*scalar);
  if (!digest) return std::unexpected(digest.error());
  const std::string_view xy = std::string_view(*point).substr(1);
  SigningKey jwks{
      .PK = "jwks",
      .Category = "currentKey",
      .KID = Base64URL(*digest),
      .X = Base64URL(xy.substr(0, 32)),
      .Y = Base64URL(xy.substr(32)),
      .D = Base64URL(*scalar),
      .Pem = std::move(*pem),
  };
  OPENSSL_cleanse(scalar->data(), scalar->size());
  return jwks;
}

}  // namespace protocol
