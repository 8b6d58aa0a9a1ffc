// A device as the device tool keeps it: its signing and encryption P-256 key
// pairs, their key ids and its identifier, stored in a directory of its own.
//
// Files in the directory (mode 0600; the directory is made with mode 0700):
//   signing-key.pem      the signing key pair, "EC PRIVATE KEY" PEM
//   encryption-key.pem   the encryption key pair, "EC PRIVATE KEY" PEM
//   device.json          {"device":..., "signing_key_id":..., "encryption_key_id":...}
//   key-context.json     the last key request's certificate and key context
// A key id is the standard Base64 of the SHA-256 of the key's uncompressed
// public point (65 bytes); the identifier is a random (version 4) UUID in
// upper case, as a Mac writes it.
#ifndef LANYARD_TOOLS_DEVICE_IDENTITY_H_
#define LANYARD_TOOLS_DEVICE_IDENTITY_H_

#include <expected>
#include <string>
#include <string_view>

#include "protocol/key.h"

namespace device {

struct Identity {
  std::string device;  // UUID
  protocol::Key signing;
  protocol::Key encryption;
  std::string signing_key_id;     // standard Base64
  std::string encryption_key_id;  // standard Base64
};

// What a key request left for a later key exchange.
struct KeyContext {
  std::string certificate;  // base64url of the DER certificate
  std::string key_context;  // base64url, as the server sealed it
};

// Fresh keys, key ids and identifier.
std::expected<Identity, std::string> NewIdentity();

// Writes the identity into `dir`, making `dir` when it is missing. Refuses to
// replace an identity that is already there.
std::expected<void, std::string> SaveIdentity(const Identity& identity, std::string_view dir);
std::expected<Identity, std::string> LoadIdentity(std::string_view dir);

std::expected<void, std::string> SaveKeyContext(const KeyContext& context, std::string_view dir);
std::expected<KeyContext, std::string> LoadKeyContext(std::string_view dir);

// The refresh token of the last login or refresh, kept in `dir` (0600).
std::expected<void, std::string> SaveRefreshToken(std::string_view token, std::string_view dir);
std::expected<std::string, std::string> LoadRefreshToken(std::string_view dir);

// A public key as a SubjectPublicKeyInfo "PUBLIC KEY" PEM block.
std::expected<std::string, std::string> PublicKeyPEM(const protocol::Key& key);

}  // namespace device

#endif  // LANYARD_TOOLS_DEVICE_IDENTITY_H_
