// The embedded login assertion: a Mac configured with the server's
// encryption key sends the password not in the login request's claims but
// inside its "assertion", a compact JWE to that key (ECDH-ES in direct mode
// on P-256, A256GCM), whose plaintext is a JSON claims object. This reads
// and opens it; what its claims must agree with is the token endpoint's.
//
// The layout the server takes:
//   header "typ" platformsso-encrypted-login-assertion+jwt, "alg" ECDH-ES,
//     "enc" A256GCM, no "zip", no "crit", "epk" a P-256 JWK, "kid" the
//     standard Base64 of SHA-256 of the recipient's point 04||X||Y
//   "apu" len32 "APPLE" len32 04||X||Y of the epk (as sent: it enters the
//     key derivation, which binds it)
//   "apv" len32 <prefix> len32 04||X||Y of the recipient len32 <request_nonce>
//   the key: the Concat KDF of the login response, one SHA-256 round over
//   the ECDH secret, "A256GCM", the apu and the apv; the additional data the
//   protected header as sent.
#ifndef LANYARD_PROTOCOL_EMBEDDED_ASSERTION_H_
#define LANYARD_PROTOCOL_EMBEDDED_ASSERTION_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "protocol/key.h"

namespace protocol {

inline constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr std::string_view kEmbeddedAssertionType = "platformsso-encrypted-login-assertion+jwt";
// Longer assertions are refused unread.
inline constexpr std::size_t kMaxEmbeddedAssertion = 16 << 10;

// The claims inside an assertion. Read as the request readers do
// (messages.h): unknown members skipped, a value of the wrong type fails.
struct AssertionClaims {
  std::string Aud;
  std::int64_t Iat = 0;
  std::int64_t Exp = 0;
  std::string Iss;
  std::string Sub;
  std::string Nonce;
  std::string Scope;
  std::string Password;
  std::string RequestNonce;
};

// A key pair the server takes assertions for, and its kid.
struct AssertionKey {
  std::string_view kid;
  const Key* key;
};

struct OpenedAssertion {
  AssertionClaims claims;
  std::string apv_nonce;  // the request_nonce that the apv carries
};

// Opens `jwe` with the key among `keys` whose kid its header names, after
// checking the header and the apv against the layout above: the apv's prefix
// must be `apv_prefix` and its point the chosen key's. The error says which
// check failed, never anything of the plaintext.
std::expected<OpenedAssertion, std::string> OpenEmbeddedAssertion(std::string_view jwe,
                                                                  std::span<const AssertionKey> keys,
                                                                  std::string_view apv_prefix);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_EMBEDDED_ASSERTION_H_
