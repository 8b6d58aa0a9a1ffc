// The device's side of a request: the claim sets that a Mac signs, written
// as JSON, and the request tokens that carry them.
#ifndef LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_
#define LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/key.h"
#include "protocol/messages.h"

namespace protocol::client {

// The claims of a refresh request: no user name, no password; the server
// reads them as an IDTokenRequestBody.
struct RefreshRequestBody {
  std::string ClientID;  // "client_id"
  std::string Iss;       // "iss": the client id again
  std::string Aud;       // "aud"
  std::int64_t Iat = 0;  // "iat"
  std::int64_t Exp = 0;  // "exp"
  std::string Nonce;
  std::string RequestNonce;
  std::string Scope;
  RequestJWECrypto JWECrypto;
  std::string GrantType = "refresh_token";
  std::string RefreshToken;
};

// The JWS "typ" of each request.
inline constexpr char kLoginRequestType[] = "platformsso-login-request+jwt";
inline constexpr char kRefreshRequestType[] = "platformsso-refresh-request+jwt";

// Compact JSON with the members in declaration order; an IDTokenRequestBody's
// RequestedGroups as "claims" {"id_token": {"groups": {"values": [...]}}}
// and its "assertion", each left out when empty. In a KeyRequestBody,
// "exp", "iat", "aud", "other_publickey" and "key_context" are left out when
// empty; every other member is always written.
std::string ToJSON(const IDTokenRequestBody& body);
std::string ToJSON(const KeyRequestBody& body);
std::string ToJSON(const RefreshRequestBody& body);

// A request token as a Mac sends it: `claimsJSON` signed with ES256 by the
// device signing key, compact, under the protected header
// {"alg":"ES256","kid":keyID,"typ":type}; the key id is the standard Base64
// text that names the device's key record.
std::expected<std::string, std::string> SignRequest(const Key& deviceSigningKey,
                                                    std::string_view keyID,
                                                    std::string_view claimsJSON,
                                                    std::string_view type = kLoginRequestType);

}  // namespace protocol::client

#endif  // LANYARD_PROTOCOL_CLIENT_REQUEST_WRITER_H_
