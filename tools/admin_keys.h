// The key commands of lanyard-admin: the service signing key's rotation
// (pkg/file/key_rotation.h) and where the running server's key set is asked.
#ifndef LANYARD_TOOLS_ADMIN_KEYS_H_
#define LANYARD_TOOLS_ADMIN_KEYS_H_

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
// "http://" unless `use_https` is "true") + `issuer` + `route`, reached at
// the listen `address` (an empty or wildcard host means this machine), so
// that TLS verifies the issuer's name. A non-empty `url` replaces all that.
std::expected<KeySetSource, std::string> LocateKeySet(std::string_view url, std::string_view issuer,
                                                      std::string_view address, std::string_view use_https,
                                                      std::string_view route);

// The "kid" values of the key set at `source`; an error when there is no
// answer, a status other than 200, or no key set in it.
std::expected<std::vector<std::string>, std::string> PublishedKeyIDs(const KeySetSource& source);

Outcome KeyStatus(bool json);
Outcome KeyRotate();
// Refuses (kRefused) while the server at `source` does not publish the
// staged key.
Outcome KeyActivate(const KeySetSource& source);
Outcome KeyRetire();

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_KEYS_H_
