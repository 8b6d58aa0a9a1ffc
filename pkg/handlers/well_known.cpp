#include "pkg/handlers/well_known.h"

#include "pkg/constants/constants.h"
#include "pkg/file/jwks.h"
#include "pkg/file/key_rotation.h"
#include "pkg/base/json.h"
#include "pkg/base/print.h"

#include <cstdlib>

namespace handlers {
namespace {

// Written by CheckWellKnowns before the server starts; read-only afterwards.
// Each request sends the same text, encoded once.
std::string jwksDocument;
std::string aasaDocument;

}  // namespace

std::string Marshal(const JSONJWKS& document) {
  base::JSONWriter w;
  w.BeginObject().Key("keys").BeginArray();
  for (const JSONJWK& key : document.Keys) {
    w.BeginObject()
        .Key("kty").String(key.KeyType)
        .Key("use").String(key.Use)
        .Key("crv").String(key.Curve)
        .Key("kid").String(key.KeyID)
        .Key("x").String(key.X)
        .Key("y").String(key.Y)
        .Key("alg").String(key.Algorithm)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string Marshal(const JSONAASA& document) {
  base::JSONWriter w;
  w.BeginObject().Key("authsrv").BeginObject().Key("apps").Strings(document.AuthServ.Apps).EndObject().EndObject();
  return w.Take();
}

void CheckWellKnowns() {
  base::Println("Checking JWKS");
  auto jwks = file::GetJWKS();
  auto next = file::LoadNextJWKS();
  auto previous = file::LoadPreviousJWKS();
  if (!next) base::Println(next.error());
  if (!previous) base::Println(previous.error());
  if (!jwks || !next || !previous) {
    base::Println("Error getting JWKS. Make sure to run as root.");
    std::exit(255);
  }
  JSONJWKS keys;
  auto publish = [&keys](const protocol::JWKS& key) {
    keys.Keys.push_back(JSONJWK{"EC", "sig", "P-256", key.KID, key.X, key.Y, "ES256"});
  };
  publish(*jwks);
  // During a rotation: the staged key before it signs, the previous one
  // after it stopped signing.
  if (*next) {
    base::Println("Publishing the staged key " + (*next)->KID);
    publish(**next);
  }
  if (*previous) {
    base::Println("Publishing the previous key " + (*previous)->KID);
    publish(**previous);
  }
  jwksDocument = Marshal(keys);
  aasaDocument = Marshal(JSONAASA{JSONAuthServe{{constants::AASAApps.begin(), constants::AASAApps.end()}}});
}

httpd::Handler WellKnownJWKS() {
  return [](httpd::ResponseWriter& w, const httpd::Request&) {
    base::Println("Request for .well-known/jwks.json");
    w.Write(jwksDocument);
  };
}

httpd::Handler WellKnownAASA() {
  return [](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for .well-known/apple-app-site-association");
    base::Println("Client IP address: " + r.remote_addr);
    w.Header().set(boost::beast::http::field::cache_control, "max-age=1800");
    w.Write(aasaDocument);
  };
}

}  // namespace handlers
