// The provider's signing keys as a JSON Web Key Set (RFC 7517), and JWS
// signature checks with them for the nine algorithms of RFC 7518 §3 that ID
// tokens use: RS256/384/512, PS256/384/512 and ES256/384/512.
#ifndef LANYARD_PKG_OIDC_JWK_H_
#define LANYARD_PKG_OIDC_JWK_H_

#include "protocol/key.h"

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace oidc {

inline constexpr std::array<std::string_view, 9> kSupportedAlgorithms = {
    "RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256", "PS384", "PS512",
};

struct JSONWebKey {
  std::string kid;  // empty when the key has none
  protocol::Key key;
};

// The signing keys of a key set document. Keys that are not for signatures
// ("use" other than "sig"), of another type than RSA or EC on P-256, P-384 or
// P-521, malformed, or RSA below 2048 bits are left out. A document that is
// not an object with a "keys" list fails.
std::expected<std::vector<JSONWebKey>, std::string> ParseKeySet(std::string_view document);

// Whether `signature` is `key`'s signature of `input` under `algorithm`. A
// key of the wrong type or curve for the algorithm never verifies.
bool VerifySignature(std::string_view algorithm, const protocol::Key& key, std::string_view input,
                     std::string_view signature);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_JWK_H_
