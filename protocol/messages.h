// The PSSO messages exchanged at the token endpoint: the claim sets that a
// device signs (read here from a verified token's payload), the bodies the
// service encrypts back to it, and the protected header of that encryption.
#ifndef LANYARD_PROTOCOL_MESSAGES_H_
#define LANYARD_PROTOCOL_MESSAGES_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// "jwe_crypto" of a request: how the device wants its answer encrypted.
struct RequestJWECrypto {
  std::string Alg;  // "alg"
  std::string Enc;  // "enc"
  std::string Apv;  // "apv": base64url of the PartyVInfo bytes
};

// Claims of a version 1.0 login request.
struct IDTokenRequestBody {
  RequestJWECrypto JWECrypto;
  std::string Nonce;
  std::string RequestNonce;
  std::string Scope;
  std::string GrantType;
  std::string Iss;
  std::string Password;
  std::string Sub;
  std::string Aud;
  std::string Username;
  std::string ClientID;
  std::string RefreshToken;
  // "claims"."id_token"."groups"."values": the groups whose membership the
  // device asks about (the names of its profile's groups). Read leniently:
  // anything else than that path to an array (or "claims" as a string that
  // holds such an object) asks for none, and values other than strings are
  // skipped; it never fails the read.
  std::vector<std::string> RequestedGroups;
  // "assertion": with the grant_type urn:ietf:params:oauth:grant-type:jwt-bearer,
  // the password sealed to the server (protocol/embedded_assertion.h). Read
  // leniently too: anything but a string is none.
  std::string Assertion;
};

// Claims of a version 2.0 key request or key exchange.
struct KeyRequestBody {
  RequestJWECrypto JWECrypto;
  std::int64_t Exp = 0;
  std::string RequestType;  // "key_request" or "key_exchange"
  std::string Nonce;
  std::string Version;
  std::string RequestNonce;
  std::string RefreshToken;
  std::string Iss;
  std::string KeyPurpose;
  std::string Sub;
  std::string Username;
  std::int64_t Iat = 0;
  std::string Aud;
  std::string OtherPublicKey;  // standard base64 of an uncompressed P-256 point
  std::string KeyContext;      // base64url of a sealed private key
};

// Claims of the ID token; written with the keys in ascending order.
struct IDTokenClaims {
  std::int64_t Exp = 0;
  std::string Iss;
  std::string Aud;
  std::int64_t Iat = 0;
  std::string Nonce;
  std::vector<std::string> Groups;
  std::string Subject;
  std::string UPN;
  std::string Name;
  std::string Email;
};

// Plaintext of a login response.
struct IDTokenResponseBody {
  std::string IDToken;
  std::string RefreshToken;
  std::int64_t RefreshTokenExpires = 0;
  std::string TokenType;
};

// Plaintext of a key request or key exchange response.
struct KeyResponseBody {
  std::string Certificate;  // omitted when empty
  std::int64_t Expires = 0;
  std::int64_t IssuedAt = 0;
  std::string KeyContext;   // omitted when empty
  std::string Key;          // omitted when empty
};

// The "epk" of a response: an EC public key as a JWK.
struct EphemeralPublicKey {
  std::string Y;
  std::string X;
  std::string KeyType;
  std::string Curve;
};

// Protected header of a response JWE.
struct ResponseHeader {
  std::string Encryption;
  std::string KeyID;
  protocol::EphemeralPublicKey EphemeralPublicKey;
  std::string APU;
  std::string Type;
  std::string Algorithm;
  std::string APV;
};

// Readers of request payloads. Keys match byte for byte, unknown members are
// skipped, null leaves a field empty, the later of two equal keys wins, and a
// value of the wrong JSON type (for integers: anything but a JSON integer
// within signed 64 bits) fails the read. The payload must be an object.
std::expected<IDTokenRequestBody, std::string> ReadIDTokenRequestBody(std::string_view payload);
std::expected<KeyRequestBody, std::string> ReadKeyRequestBody(std::string_view payload);

// Compact JSON writers: members in declaration order, except IDTokenClaims,
// whose members are written in ascending key order.
std::string ToJSON(const IDTokenClaims& claims);
std::string ToJSON(const IDTokenResponseBody& body);
std::string ToJSON(const KeyResponseBody& body);
std::string ToJSON(const ResponseHeader& header);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_MESSAGES_H_
