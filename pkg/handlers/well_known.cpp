#include "pkg/handlers/well_known.h"

#include "pkg/base/json.h"
#include "pkg/base/print.h"

#include <array>
#include <string_view>

namespace handlers {
namespace {

// The macOS apps whose Platform SSO extensions may use this server, as
// published in the app-site-association document, in this order.
constexpr std::array<std::string_view, 19> kAASAApps = {
    "LANYARD000.dev.lanyard.psso.extension",
    "LANYARD000.dev.lanyard.psso.agent",
    "LANYARD000.dev.lanyard.psso.login",
    "LANYARD000.dev.lanyard.psso.menubar",
    "LANYARD000.dev.lanyard.psso.settings",
    "LANYARD000.dev.lanyard.psso.keychain",
    "LANYARD000.dev.lanyard.psso.enroll",
    "LANYARD000.dev.lanyard.psso.helper",
    "LANYARD000.dev.lanyard.psso.ssh",
    "LANYARD000.dev.lanyard.psso.vpn",
    "LANYARD000.dev.lanyard.psso.mail",
    "LANYARD000.dev.lanyard.psso.browser",
    "LANYARD000.dev.lanyard.psso.terminal",
    "LANYARD000.dev.lanyard.psso.files",
    "LANYARD000.dev.lanyard.psso.print",
    "LANYARD000.dev.lanyard.psso.wifi",
    "LANYARD000.dev.lanyard.psso.smartcard",
    "LANYARD000.dev.lanyard.psso.recovery",
    "LANYARD000.dev.lanyard.psso.diagnostics",
};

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

std::optional<Documents> BuildDocuments(store::SigningKeys& signing_keys, store::SigningKeys* encryption_keys) {
  base::Println("Checking JWKS");
  auto jwks = signing_keys.Current();
  auto next = signing_keys.Staged();
  auto previous = signing_keys.Previous();
  if (!next) base::Println(next.error().text);
  if (!previous) base::Println(previous.error().text);
  if (!jwks || !next || !previous) {
    base::Println("Error getting JWKS. Make sure to run as root.");
    return std::nullopt;
  }
  JSONJWKS keys;
  auto publish = [&keys](const protocol::SigningKey& key) {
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
  if (encryption_keys != nullptr) {
    auto encryption = encryption_keys->Current();
    if (!encryption) {
      base::Println(encryption.error().text);
      base::Println("Error getting the encryption key.");
      return std::nullopt;
    }
    base::Println("Publishing the encryption key " + encryption->KID);
    keys.Keys.push_back(JSONJWK{"EC", "enc", "P-256", encryption->KID, encryption->X, encryption->Y, "ECDH-ES"});
  }
  return Documents{Marshal(keys), Marshal(JSONAASA{JSONAuthServe{{kAASAApps.begin(), kAASAApps.end()}}})};
}

httpd::Handler WellKnownJWKS(const Documents& documents) {
  return [&documents](httpd::ResponseWriter& w, const httpd::Request&) {
    base::Println("Request for .well-known/jwks.json");
    w.Write(documents.jwks);
  };
}

httpd::Handler WellKnownAASA(const Documents& documents) {
  return [&documents](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for .well-known/apple-app-site-association");
    base::Println("Client IP address: " + r.remote_addr);
    w.Header().set(boost::beast::http::field::cache_control, "max-age=1800");
    w.Write(documents.aasa);
  };
}

}  // namespace handlers
