// The discovery documents: the public key set that verifies the service's ID
// tokens, and the app-site-association document that names the apps allowed
// to use this server. Both are built once at start and served unchanged.
#ifndef LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
#define LANYARD_PKG_HANDLERS_WELL_KNOWN_H_

#include "pkg/httpd/router.h"
#include "pkg/store/signing_keys.h"

#include <optional>
#include <string>
#include <vector>

namespace handlers {

struct JSONJWK {
  std::string KeyType;    // "kty"
  std::string Use;        // "use"
  std::string Curve;      // "crv"
  std::string KeyID;      // "kid"
  std::string X;          // "x"
  std::string Y;          // "y"
  std::string Algorithm;  // "alg"
};

struct JSONJWKS {
  std::vector<JSONJWK> Keys;  // "keys"
};

struct JSONAuthServe {
  std::vector<std::string> Apps;  // "apps"
};

struct JSONAASA {
  JSONAuthServe AuthServ;  // "authsrv"
};

std::string Marshal(const JSONJWKS& document);
std::string Marshal(const JSONAASA& document);

// Both documents, each encoded once.
struct Documents {
  std::string jwks;
  std::string aasa;
};

// Loads or creates the current signing key of `keys` and builds both
// documents. The key set holds the current key and, during a rotation, the
// staged next key and the previous key, in that order. On failure prints
// "Error getting JWKS. Make sure to run as root." and gives nothing.
//
// With `encryption_keys` (encrypted passwords on), their current key is
// loaded or created too and published after the signing keys, as an EC JWK
// with "use" "enc", "alg" "ECDH-ES" and its kid; a failure prints the error
// and "Error getting the encryption key." and gives nothing.
std::optional<Documents> BuildDocuments(store::SigningKeys& keys, store::SigningKeys* encryption_keys = nullptr);

// `documents` must outlive the handlers.
httpd::Handler WellKnownJWKS(const Documents& documents);
httpd::Handler WellKnownAASA(const Documents& documents);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
