// The device's side of an embedded login assertion (see
// protocol/embedded_assertion.h): the claims, sealed to the server's
// encryption key, for the "assertion" of a login request whose grant_type is
// urn:ietf:params:oauth:grant-type:jwt-bearer.
#ifndef LANYARD_PROTOCOL_CLIENT_ASSERTION_WRITER_H_
#define LANYARD_PROTOCOL_CLIENT_ASSERTION_WRITER_H_

#include <expected>
#include <string>
#include <string_view>

#include "protocol/embedded_assertion.h"
#include "protocol/key.h"

namespace protocol::client {

// Compact JSON, the members in declaration order.
std::string ToJSON(const AssertionClaims& claims);

// The apv of an assertion: len32 `prefix`, len32 the recipient's point (04
// || X || Y), len32 `requestNonce`.
std::string AssertionAPV(std::string_view prefix, std::string_view recipientPoint, std::string_view requestNonce);

// `claims` as a compact JWE to the server's P-256 encryption key
// `serverKey`, its "kid" the standard Base64 of SHA-256 of the key's point,
// the apv built from `apvPrefix` and the claims' request_nonce.
std::expected<std::string, std::string> SealAssertion(const AssertionClaims& claims, const Key& serverKey,
                                                      std::string_view apvPrefix);

}  // namespace protocol::client

#endif  // LANYARD_PROTOCOL_CLIENT_ASSERTION_WRITER_H_
