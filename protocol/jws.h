// Signed tokens (JWS, RFC 7515): verification of the request tokens that
// devices sign, and signing of the service's ID tokens.
//
// Accepted algorithms: ES256, ES384 and ES512 (RFC 7518 §3.4), each only with
// a key on its own curve (P-256, P-384, P-521). Nothing else, "none", HMAC and
// RSA included, ever verifies.
#ifndef LANYARD_PROTOCOL_JWS_H_
#define LANYARD_PROTOCOL_JWS_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/key.h"
#include "protocol/messages.h"

namespace protocol {

// The members of one signature's header (protected and unprotected merged)
// that callers look at.
struct TokenHeader {
  std::string KeyID;      // "kid"
  std::string Algorithm;  // "alg"
};

// One signature of a parsed token.
struct JWSSignature {
  TokenHeader header;
  std::string protected_text;   // the protected header as base64url, no "="
  std::vector<std::string> critical;  // "crit" of the protected header
  std::string signature;        // raw bytes
};

// A parsed token: its payload and its signatures, in order.
struct JWS {
  std::string payload;       // the payload bytes
  std::string payload_text;  // the payload as it enters the signing input
  std::vector<JWSSignature> signatures;
};

// Parses a token after removing all white space from it: a text that begins
// with "{" as the JSON serialization (general or flattened), anything else as
// the compact serialization (three base64url parts; trailing "=" tolerated).
// Checks the form only, not the signatures.
std::expected<JWS, std::string> ParseJWS(std::string_view token);

// Checks that `jws` carries exactly one signature and that it is `key`'s, and
// returns the payload. A "crit" header may name only "b64".
std::expected<std::string, std::string> VerifyJWS(const JWS& jws, const Key& key);

// Parses and verifies a version 1.0 request token and reads its claims. Parse
// errors are returned silently; signature and claim errors are also printed
// as one line.
std::expected<std::pair<IDTokenRequestBody, std::vector<TokenHeader>>, std::string>
VerifyJWTAndReturnUserClaims(std::string_view requestPSSOV1JWT, const Key& deviceSigningPublicKey);

// The same for a version 2.0 request token.
std::expected<KeyRequestBody, std::string> VerifyJWTAndReturnKeyRequestClaims(
    std::string_view requestPSSOV2JWT, const Key& deviceSigningPublicKey);

// The two above for a token that ParseJWS has already parsed.
std::expected<std::pair<IDTokenRequestBody, std::vector<TokenHeader>>, std::string>
VerifyJWTAndReturnUserClaims(const JWS& requestPSSOV1JWT, const Key& deviceSigningPublicKey);
std::expected<KeyRequestBody, std::string> VerifyJWTAndReturnKeyRequestClaims(const JWS& requestPSSOV2JWT,
                                                                             const Key& deviceSigningPublicKey);

// `payload` as a compact JWS signed with ES256 by a P-256 private key, under
// the protected header {"alg":"ES256","kid":keyID,"typ":type}.
std::expected<std::string, std::string> SignCompactES256(const Key& privateKey, std::string_view keyID,
                                                         std::string_view type, std::string_view payload);

// The claims as a compact JWS signed with ES256 under the protected header
// {"alg":"ES256","kid":keyID,"typ":"JWT"}. A failure is printed with no line
// feed after it.
std::expected<std::string, std::string> SignClaims(const Key& servicePrivateKey,
                                                   std::string_view keyID,
                                                   const IDTokenClaims& idClaims);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_JWS_H_
