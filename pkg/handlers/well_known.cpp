/*
 * Encodes the two discovery documents as JSON and serves them from memory. BuildDocuments reads
 * the keys at start and hands the finished texts to a Documents; RefreshKeySet loads the keys
 * again later and swaps in a new key set text when it differs. Both go through KeySetOf and
 * Marshal, so the same keys in the same order give the same text, which the comparison in
 * RefreshKeySet relies on. The handlers keep a reference to the Documents and fetch the text on
 * each request, so a swap shows in the next answer.
 */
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

namespace {

// Copies the key id and the public coordinates only, so nothing else that the record holds can
// reach the published document.
JSONJWK Published(const protocol::SigningKey& key) { return JSONJWK{"EC", "sig", "P-256", key.KID, key.X, key.Y, "ES256"}; }

// The signing keys of `ring`, and after them the encryption key when there
// is one.
JSONJWKS KeySetOf(const store::KeyRing& ring, const std::optional<protocol::SigningKey>& encryption) {
  // A ring with a next key but no previous one, plus an encryption key, gives three entries:
  // current, next, encryption.
  JSONJWKS keys{{Published(ring.current)}};
  if (ring.next) keys.Keys.push_back(Published(*ring.next));
  if (ring.previous) keys.Keys.push_back(Published(*ring.previous));
  if (encryption) {
    keys.Keys.push_back(JSONJWK{"EC", "enc", "P-256", encryption->KID, encryption->X, encryption->Y, "ECDH-ES"});
  }
  return keys;
}

}  // namespace

// The key set sits behind an atomic pointer because it is replaced while handlers read it; the
// other text is const, so it can be handed out by reference.
Documents::Documents(std::string jwks, std::string aasa)
    : jwks_(std::make_shared<const std::string>(std::move(jwks))), aasa_(std::move(aasa)) {}

void Documents::RefreshKeySet(const store::SigningKeys& keys, const store::SigningKeys* encryption_keys) {
  auto ring = keys.Load();
  if (!ring) return;
  std::optional<protocol::SigningKey> encryption;
  if (encryption_keys != nullptr) {
    auto encryption_ring = encryption_keys->Load();
    // Gives up here as well, rather than going on without the encryption key: a failed load would
    // otherwise be published as if that key had been withdrawn.
    if (!encryption_ring) return;
    encryption = std::move(encryption_ring->current);
  }
  const JSONJWKS set = KeySetOf(*ring, encryption);
  auto jwks = std::make_shared<const std::string>(Marshal(set));
  // Compares the texts, not the pointers. Without this test each call would print the message and
  // replace the string though no key had changed.
  if (*jwks == *jwks_.load()) return;
  std::string ids;
  for (const JSONJWK& key : set.Keys) ids += (ids.empty() ? "" : " ") + key.KeyID;
  base::Println("Key set changed: publishing " + ids);
  // A handler that fetched the old pointer keeps the old string alive until it lets go of it.
  jwks_.store(std::move(jwks));
}

std::unique_ptr<Documents> BuildDocuments(store::SigningKeys& signing_keys, store::SigningKeys* encryption_keys) {
  base::Println("Checking JWKS");
  auto jwks = signing_keys.Current();
  auto next = signing_keys.Staged();
  auto previous = signing_keys.Previous();
  if (!next) base::Println(next.error().text);
  if (!previous) base::Println(previous.error().text);
  // Tests whether the reads worked, not whether they found a key: outside a rotation next and
  // previous hold an empty optional, which passes here and is skipped by the checks below.
  if (!jwks || !next || !previous) {
    base::Println("Error getting JWKS. Make sure to run as root.");
    return nullptr;
  }
  // During a rotation: the staged key before it signs, the previous one
  // after it stopped signing.
  if (*next) base::Println("Publishing the staged key " + (*next)->KID);
  if (*previous) base::Println("Publishing the previous key " + (*previous)->KID);
  std::optional<protocol::SigningKey> encryption;
  if (encryption_keys != nullptr) {
    auto current = encryption_keys->Current();
    if (!current) {
      base::Println(current.error().text);
      base::Println("Error getting the encryption key.");
      return nullptr;
    }
    base::Println("Publishing the encryption key " + current->KID);
    encryption = *std::move(current);
  }
  // The braces fill the KeyRing by position: current, next, previous. The three results are moved
  // from, so their keys must not be used after this line.
  const JSONJWKS keys = KeySetOf({*std::move(jwks), *std::move(next), *std::move(previous)}, encryption);
  return std::make_unique<Documents>(Marshal(keys),
                                     Marshal(JSONAASA{JSONAuthServe{{kAASAApps.begin(), kAASAApps.end()}}}));
}

httpd::Handler WellKnownJWKS(const Documents& documents) {
  return [&documents](httpd::ResponseWriter& w, const httpd::Request&) {
    base::Println("Request for .well-known/jwks.json");
    // The shared pointer that KeySet() returns lives until the end of this statement, so a refresh
    // on another thread can't free the text during Write.
    w.Write(*documents.KeySet());
  };
}

httpd::Handler WellKnownAASA(const Documents& documents) {
  return [&documents](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for .well-known/apple-app-site-association");
    base::Println("Client IP address: " + r.remote_addr);
    // Lets clients reuse the answer for 1800 seconds, half an hour; the text itself stays the same
    // for as long as the Documents lives.
    w.Header().set(boost::beast::http::field::cache_control, "max-age=1800");
    w.Write(documents.AppSiteAssociation());
  };
}

}  // namespace handlers
