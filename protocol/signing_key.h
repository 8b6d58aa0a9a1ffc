// The service signing key record: one P-256 key with which the service signs
// its ID tokens, as it is stored (the record store writes and reads it) and
// published (KID, X and Y reach the public key set).
#ifndef LANYARD_PROTOCOL_SIGNING_KEY_H_
#define LANYARD_PROTOCOL_SIGNING_KEY_H_

#include <expected>
#include <string>

#include "protocol/key.h"

namespace protocol {

struct SigningKey {
  std::string PK;        // "jwks" ("encryption" for an encryption key)
  std::string Category;  // always "currentKey"
  std::string KID;       // base64url(SHA-256(D's bytes)), not an RFC 7638 thumbprint (see CreateEncryptionKey)
  std::string X;         // base64url of the 32-byte x coordinate
  std::string Y;         // base64url of the 32-byte y coordinate
  std::string D;         // base64url of the scalar, leading zero bytes removed
  std::string Pem;       // the key pair as made by EncodePrivateKey

  // ECPrivateKeyFromPEM(Pem). The other fields are not consulted.
  std::expected<Key, std::string> PrivateKey() const;
};

// A record for a new P-256 key.
std::expected<SigningKey, std::string> CreateSigningKey();

// The same record for a new P-256 key that Macs encrypt their passwords to
// (the server's encryption key): PK "encryption", and KID the standard
// Base64 of SHA-256 of its uncompressed public point, the "kid" a Mac names.
std::expected<SigningKey, std::string> CreateEncryptionKey();

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_SIGNING_KEY_H_
