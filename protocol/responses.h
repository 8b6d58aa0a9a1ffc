// The answers the token endpoint sends to a device, each a compact JWE to the
// device's encryption key: the login response (version 1.0) and the key
// request and key exchange responses (version 2.0).
#ifndef LANYARD_PROTOCOL_RESPONSES_H_
#define LANYARD_PROTOCOL_RESPONSES_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/key.h"
#include "protocol/messages.h"

namespace protocol {

// The content type of every answer to a device.
inline constexpr char kLoginResponseContentType[] = "application/platformsso-login-response+jwt; charset=utf-8";

// An ID token for the user (exp = iat + 3600, aud = the request's client_id,
// nonce = the request's nonce) signed with the service key, in a login body
// with `refreshToken`, encrypted under the request's apv. Prints nothing of
// its own.
std::expected<std::string, std::string> CreateIDTokenResponse(
    std::string_view issuer, const IDTokenRequestBody& requestClaims, std::string_view shortname,
    std::string_view fullname, const std::vector<std::string>& groups, std::string_view email,
    std::string_view upn, std::string_view refreshToken, const Key& servicePrivateKey,
    std::string_view serviceKeyID, const Key& devicePublicKey);

// A new certificate for the request's user and its private key sealed under
// `contextSymmetricKey` (AES-GCM: 12-byte nonce || ciphertext || tag) as the
// key context, valid 300 seconds.
std::expected<std::string, std::string> CreateKeyRequestResponseClaims(
    const KeyRequestBody& requestClaims, const Key& devicePublicKey,
    std::string_view contextSymmetricKey);

// Opens the request's key context with `contextSymmetricKey` and answers the
// ECDH secret of its key and the request's other_publickey (standard base64
// of an uncompressed P-256 point). Prints "error rehydrating the device
// private key" when the opened context holds no valid EC private key.
std::expected<std::string, std::string> CreateKeyExchangeResponseClaims(
    const KeyRequestBody& requestClaims, const Key& devicePublicKey,
    std::string_view contextSymmetricKey);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_RESPONSES_H_
