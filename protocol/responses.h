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

// Who an ID token is about, each field as its claim carries it.
struct IDTokenSubject {
  std::string shortname;  // "sub"
  std::string fullname;   // "name"
  std::vector<std::string> groups;  // "groups", in this order
  std::string email;  // "email"
  std::string upn;    // "upn"
};

// Everything a login response is made from, by name.
struct IDTokenInputs {
  std::string_view issuer;             // "iss"
  const IDTokenRequestBody& request;   // the login request: client_id, nonce, apv
  const IDTokenSubject& subject;
  std::string_view refresh_token;      // sent as it is
  std::int64_t refresh_token_expires_in = 60000;  // seconds
  std::int64_t backdate = 0;           // seconds "iat" lies before the time of issue
  const Key& service_key;              // signs the ID token
  std::string_view service_key_id;     // the ID token's "kid"
  const Key& device_key;               // the device's encryption key, the JWE's recipient
};

// An ID token for the subject (exp = the time of issue + 3600, iat = the time
// of issue - backdate, aud = the request's client_id, nonce = the request's
// nonce) signed with the service key, in a login body with the refresh token
// and its lifetime, encrypted to the device key under the request's apv.
// Prints nothing of its own.
std::expected<std::string, std::string> CreateIDTokenResponse(const IDTokenInputs& in);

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
