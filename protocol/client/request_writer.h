// The device's side of a request: the claim sets that a Mac signs, written
// as JSON, and the request tokens that carry them.
#ifndef LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_
#define LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_

#include <expected>
#include <string>
#include <string_view>

#include "protocol/key.h"
#include "protocol/messages.h"

namespace protocol::client {

// Compact JSON with the members in declaration order; an IDTokenRequestBody's
// RequestedGroups as "claims" {"id_token": {"groups": {"values": [...]}}}
// and its "assertion", each left out when empty. In a KeyRequestBody,
// "exp", "iat", "aud", "other_publickey" and "key_context" are left out when
// empty; every other member is always written.
std::string ToJSON(const IDTokenRequestBody& body);
std::string ToJSON(const KeyRequestBody& body);

// A request token as a Mac sends it: `claimsJSON` signed with ES256 by the
// device signing key, compact, under the protected header
// {"alg":"ES256","kid":keyID,"typ":"platformsso-login-request+jwt"}; the key
// id is the standard Base64 text that names the device's key record.
std::expected<std::string, std::string> SignRequest(const Key& deviceSigningKey,
                                                    std::string_view keyID,
                                                    std::string_view claimsJSON);

}  // namespace protocol::client

#endif  // LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_
