// The discovery documents: the public key set that verifies the service's ID
// tokens, and the app-site-association document that names the apps allowed
// to use this server. Both are built at start; the key set is built anew
// when the signing keys change (Documents::RefreshKeySet).
#ifndef LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
#define LANYARD_PKG_HANDLERS_WELL_KNOWN_H_

#include "pkg/httpd/router.h"
#include "pkg/store/signing_keys.h"

#include <atomic>
#include <memory>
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

// Both documents, each encoded once. The key set holds the current key
// and, during a rotation, the staged next key and the previous key, in that
// order. Safe for concurrent use.
class Documents {
 public:
  Documents(std::string jwks, std::string aasa);

  std::shared_ptr<const std::string> KeySet() const { return jwks_.load(); }
  const std::string& AppSiteAssociation() const { return aasa_; }

  // Reads the signing keys and, when given, the encryption keys (printing
  // nothing) and, when their key set is not the one published, publishes
  // it, printing "Key set changed: publishing <key ids>". Keys that can't be
  // read (a database gone) leave the published key set as it is.
  void RefreshKeySet(const store::SigningKeys& keys, const store::SigningKeys* encryption_keys = nullptr);

 private:
  std::atomic<std::shared_ptr<const std::string>> jwks_;
  const std::string aasa_;
};

// Loads or creates the current signing key of `keys` and builds both
// documents. On failure prints "Error getting JWKS. Make sure to run as
// root." and gives nothing.
//
// With `encryption_keys` (encrypted passwords on), their current key is
// loaded or created too and published after the signing keys, as an EC JWK
// with "use" "enc", "alg" "ECDH-ES" and its kid; a failure prints the error
// and "Error getting the encryption key." and gives nothing.
std::unique_ptr<Documents> BuildDocuments(store::SigningKeys& keys, store::SigningKeys* encryption_keys = nullptr);

// `documents` must outlive the handlers.
httpd::Handler WellKnownJWKS(const Documents& documents);
httpd::Handler WellKnownAASA(const Documents& documents);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_WELL_KNOWN_H_
