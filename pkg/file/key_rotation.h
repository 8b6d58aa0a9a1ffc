// Rotation of the service signing key.
//
// Beside the key record (the setting JWKSFilepath) lie at most two more
// records of the same form: the staged next key ("<JWKSFilepath>.next",
// Category "nextKey"), which the key set publishes from the next start on
// while it does not sign yet, and the previous key ("<JWKSFilepath>.previous",
// Category "previousKey"), which signed until the last activation and stays
// published until it is retired and the server restarted. With neither
// record the key set is the key record's alone.
//
// Each step replaces or deletes whole records (Save is atomic), and the key
// record always holds a complete signing key: the token endpoint, which reads
// it on every request, signs with the old key or the new one, never with
// none. An activation cut short is finished by running it again.
#ifndef LANYARD_PKG_FILE_KEY_ROTATION_H_
#define LANYARD_PKG_FILE_KEY_ROTATION_H_

#include "protocol/jwks.h"

#include <expected>
#include <optional>
#include <string>

namespace file {

std::string NextJWKSPath();
std::string PreviousJWKSPath();

// The service key records as they stand; nothing is made.
struct KeyRing {
  protocol::JWKS current;
  std::optional<protocol::JWKS> next;
  std::optional<protocol::JWKS> previous;
};

struct RotationError {
  enum Kind {
    kStorage,  // a record can't be read, decoded, written or deleted
    kMissing,  // what the step works on is not there
    kRefused,  // the records' state does not allow the step
  } kind;
  std::string text;
};

// The staged and the previous key records, each when present. Errors are
// the record's path and what failed.
std::expected<std::optional<protocol::JWKS>, std::string> LoadNextJWKS();
std::expected<std::optional<protocol::JWKS>, std::string> LoadPreviousJWKS();

// All three records. kMissing when there is no key record yet.
std::expected<KeyRing, RotationError> LoadKeyRing();

// Makes a new key and stores it as the staged next key. Refused while a key
// is staged already or a previous key is still kept.
std::expected<protocol::JWKS, RotationError> StageNextKey();

// Makes the staged key the signing key and keeps the signing key as the
// previous one; returns the new key ring. kMissing when nothing is staged;
// refused while a previous key other than the signing key is kept.
std::expected<KeyRing, RotationError> ActivateNextKey();

// Deletes the previous key record and returns it; kMissing when there is none.
std::expected<protocol::JWKS, RotationError> RetirePreviousKey();

}  // namespace file

#endif  // LANYARD_PKG_FILE_KEY_ROTATION_H_
