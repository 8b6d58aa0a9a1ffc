// The discovery documents: the public key set that verifies the service's ID
// tokens, and the app-site-association document that names the apps allowed
// to use this server. Both are built once at start and served unchanged.
#ifndef LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
#define LANYARD_PKG_HANDLERS_WELL_KNOWN_H_

#include "pkg/httpd/router.h"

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

// Loads or creates the service signing key and builds both documents. The
// key set holds the signing key and, during a rotation, the staged next key
// and the previous key (pkg/file/key_rotation.h), in that order. On failure
// prints "Error getting JWKS. Make sure to run as root." and ends the process
// with status 255.
void CheckWellKnowns();

httpd::Handler WellKnownJWKS();
httpd::Handler WellKnownAASA();

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
