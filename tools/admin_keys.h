// The key commands of lanyard-admin: the service signing key's rotation
// (pkg/store/signing_keys.h) and where the running server's key set is asked.
#ifndef LANYARD_TOOLS_ADMIN_KEYS_H_
#define LANYARD_TOOLS_ADMIN_KEYS_H_

#include "pkg/store/signing_keys.h"
#include "tools/admin.h"
#include "tools/http_client.h"

#include <expected>
#include <string>
#include <string_view>

namespace admin {

// Where the running server's key set is fetched.
struct KeySetSource {
  std::string url;
  device::TLSOptions tls;
};

// The key set of the server these settings describe: "https://" (or
// "http://" unless `https`) + `issuer` + `route`, reached at
// the listen `address` (an empty or wildcard host means this machine), so
// that TLS verifies the issuer's name. A non-empty `url` replaces all that.
std::expected<KeySetSource, std::string> LocateKeySet(std::string_view url, std::string_view issuer,
                                                      std::string_view address, bool https,
                                                      std::string_view route);

// The "kid" values of the key set at `source`; an error when there is no
// answer, a status other than 200, or no key set in it.
std::expected<std::vector<std::string>, std::string> PublishedKeyIDs(const KeySetSource& source);

// The steps of a rotation of `keys`, and where it stands. With `encryption`
// (encrypted passwords on), the status also shows the server's encryption
// key: its kid, record, public key as PEM and as the key set's JWK, and the
// staged and previous encryption keys.
Outcome KeyStatus(const store::SigningKeys& keys, bool json, const store::SigningKeys* encryption = nullptr);
// Stages a new key of `keys` (a signing or an encryption key ring).
Outcome KeyRotate(store::SigningKeys& keys);
// Makes the staged encryption key current at once: the server opens
// passwords sealed to the current and the previous key, so nothing waits on
// the key set.
Outcome ActivateEncryptionKey(store::SigningKeys& keys);
// Refuses (kRefused) while the server at `source` does not publish the
// staged key.
Outcome KeyActivate(store::SigningKeys& keys, const KeySetSource& source);
Outcome KeyRetire(store::SigningKeys& keys);

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_KEYS_H_
