// The record types of the store and their JSON forms.
//
// A record is written as compact JSON with its members in declaration order.
// When one is read, keys match field names exactly first and then without
// regard to letter case, unknown keys are skipped, absent keys leave fields
// empty, and a value of the wrong type fails the read.
#ifndef LANYARD_PKG_STORE_RECORDS_H_
#define LANYARD_PKG_STORE_RECORDS_H_

#include "protocol/signing_key.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace store {

// A registered device.
struct Device {
  std::string Device;          // the device identifier
  std::string Category;        // "pssodevice"
  std::string SigningKey;      // PEM, as received
  std::string EncryptionKey;   // PEM, as received
  std::string KeyExchangeKey;  // 32 random bytes, standard Base64
  std::int64_t CreationTime = 0;
  // Who registered it: "iss" and "sub" of the provider's ID token. Both are
  // empty in records written before devices had owners, and in those that
  // tools write directly.
  std::string Issuer{};
  std::string Subject{};

  bool operator==(const struct Device&) const = default;
};

// One of a device's key identifiers.
struct KeyID {
  std::string KeyID;   // standard Base64, as received
  std::string Device;  // names the device record
  std::int64_t CreationTime = 0;
  std::string PEM;     // the device signing public key

  bool operator==(const struct KeyID&) const = default;
};

// A nonce handed out.
struct Nonce {
  std::string Nonce;     // 32 bytes, standard Base64
  std::string Category;  // "nonce"
  std::int64_t TTL = 0;  // expiry, Unix seconds
  std::string Device;
  std::string User;
};

// A refresh token handed to a device. The token itself is never kept: its
// SHA-256 (lower-case hex) names the record. A full login starts a family;
// each refresh spends its token and adds the next one of the same family.
struct RefreshToken {
  std::string Hash;
  std::string Family;    // 16 random bytes, lower-case hex
  std::string User;      // the user the tokens log in
  std::string Device;    // the device record's id
  std::string KeyID;     // the device signing key id that must sign each refresh
  std::string ClientID;  // the client id each refresh must name
  std::int64_t Issued = 0;         // Unix seconds
  std::int64_t Expires = 0;        // this token's end
  std::int64_t FamilyExpires = 0;  // the family's end, fixed at the full login
  std::string State;     // "live", "spent" or "revoked"

  bool operator==(const RefreshToken&) const = default;
};

inline constexpr char kRefreshLive[] = "live";
inline constexpr char kRefreshSpent[] = "spent";
inline constexpr char kRefreshRevoked[] = "revoked";

std::string Marshal(const Device& record);
std::string Marshal(const KeyID& record);
std::string Marshal(const Nonce& record);
std::string Marshal(const protocol::SigningKey& record);
std::string Marshal(const RefreshToken& record);

std::expected<void, std::string> Unmarshal(std::string_view json, Device& record);
std::expected<void, std::string> Unmarshal(std::string_view json, KeyID& record);
std::expected<void, std::string> Unmarshal(std::string_view json, Nonce& record);
std::expected<void, std::string> Unmarshal(std::string_view json, protocol::SigningKey& record);
std::expected<void, std::string> Unmarshal(std::string_view json, RefreshToken& record);

}  // namespace store

#endif  // LANYARD_PKG_STORE_RECORDS_H_
