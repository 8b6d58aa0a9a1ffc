/*
 * Takes a ring of keys through a rotation: a next key is staged, it becomes current while the old
 * one is kept as previous, and the previous one is dropped at the end. Signing and encryption
 * rings share these steps, but only a signing key's activation first asks the running server over
 * HTTP and requires the staged key id in its answer. LocateKeySet works out where to ask,
 * PublishedKeyIDs fetches and parses, and KeyActivate compares. Every command returns an Outcome
 * with output, error text and exit status, and errors of the key store are turned into statuses in
 * one place.
 */
#include "tools/admin_keys.h"

#include "tools/device_identity.h"

#include <boost/json.hpp>

#include <algorithm>

namespace admin {
namespace {

namespace json = boost::json;

// 64 << 10 is 65,536 bytes. PublishedKeyIDs turns down a longer answer before parsing it.
constexpr std::size_t kMaxKeySetSize = 64 << 10;

// Missing and refused keep exit statuses of their own, so that a script can tell them from a
// failure; the other kinds, a malformed record among them, end as kStorage.
int StatusOf(const base::Error& error) {
  switch (error.kind) {
    case base::Error::kMissing:
      return kNotFound;
    case base::Error::kRefused:
      return kRefused;
    default:
      break;
  }
  return kStorage;
}

// The admin:: is needed: inside this unnamed namespace a plain Failed finds only this overload,
// which hides the two-argument one.
Outcome Failed(const base::Error& error) { return admin::Failed(StatusOf(error), error.text); }

// An encryption key's public half as a Mac takes it from the key set.
json::object PublicJWK(const protocol::SigningKey& key) {
  // Built from the public point X and Y alone, so the result can be printed.
  return {{"kty", "EC"}, {"use", "enc"}, {"crv", "P-256"}, {"kid", key.KID},
          {"x", key.X},  {"y", key.Y},   {"alg", "ECDH-ES"}};
}

// The encryption key ring's part of the status: the current key with its
// public key as PEM and JWK, and the staged and previous keys, in `document`
// (JSON) or appended to `text`.
std::expected<void, base::Error> EncryptionStatus(const store::SigningKeys& keys, json::object* document,
                                                  std::string* text) {
  auto ring = keys.Load();
  // No encryption key yet is a normal state, not a failure as it is for the signing ring in
  // KeyStatus. The JSON then gets "encryption": null and neither of the members for the staged and
  // previous keys.
  if (!ring && ring.error().kind == base::Error::kMissing) {
    if (document) (*document)["encryption"] = nullptr;
    if (text) *text += "encryption\t(none yet: the server makes it when it starts)\t" + keys.Location(store::KeyRole::kCurrent) + "\n";
    return {};
  }
  if (!ring) return std::unexpected(ring.error());
  auto private_key = ring->current.PrivateKey();
  // A failure to read the private key and one to write the PEM both end up in pem.error(), so the
  // single check below covers the two steps.
  auto pem = private_key ? device::PublicKeyPEM(*private_key) : std::unexpected(private_key.error());
  if (!pem) return std::unexpected(base::Error{base::Error::kMalformed, keys.Location(store::KeyRole::kCurrent) + ": " + pem.error()});
  const json::object jwk = PublicJWK(ring->current);
  // The rows point into `ring`, which therefore has to stay alive and unchanged while they are
  // used.
  const struct {
    const char* role;
    const protocol::SigningKey* key;
    store::KeyRole where;
  } rows[] = {
      {"encryption_staged", ring->next ? &*ring->next : nullptr, store::KeyRole::kNext},
      {"encryption_previous", ring->previous ? &*ring->previous : nullptr, store::KeyRole::kPrevious},
  };
  if (document) {
    (*document)["encryption"] = json::object{{"kid", ring->current.KID},
                                             {"file", keys.Location(store::KeyRole::kCurrent)},
                                             {"pem", *pem},
                                             {"jwk", jwk}};
    // JSON names both roles whatever the state, with null for an absent key; the text form leaves
    // the line out instead.
    for (const auto& row : rows) {
      (*document)[row.role] = row.key ? json::value(json::object{{"kid", row.key->KID}, {"file", keys.Location(row.where)}})
                                      : json::value(nullptr);
    }
  }
  if (text) {
    *text += "encryption\t" + ring->current.KID + "\t" + keys.Location(store::KeyRole::kCurrent) + "\n" + *pem;
    // Keeps the JWK on a line of its own even if the PEM does not end in a newline.
    if (!text->ends_with('\n')) *text += '\n';
    *text += json::serialize(jwk) + "\n";
    for (const auto& row : rows) {
      if (row.key) *text += std::string(row.role) + "\t" + row.key->KID + "\t" + keys.Location(row.where) + "\n";
    }
  }
  return {};
}

}  // namespace

std::expected<KeySetSource, std::string> LocateKeySet(std::string_view url, std::string_view issuer,
                                                      std::string_view address, bool https,
                                                      std::string_view route) {
  // `tls` stays at its defaults here, so connect_to is not set and the URL's own host is the one
  // contacted.
  if (!url.empty()) return KeySetSource{std::string(url), {}};
  if (issuer.empty()) return std::unexpected("PSSO_ISSUER is not set; give the key set's address with --url");
  // An empty address is the default port on every interface.
  const std::size_t colon = address.empty() ? 0 : address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("PSSO_ADDRESS is not host:port; give --url");
  // The split is at the last colon, so "[::1]:8443" gives the host "[::1]" and the port "8443". An
  // empty address has colon 0, which leaves both parts empty for the defaults below.
  std::string host(address.substr(0, colon));
  std::string port(address.empty() ? "" : address.substr(colon + 1));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "[::1]";
  if (port.empty()) port = https ? "443" : "80";
  KeySetSource source{std::string(https ? "https://" : "http://") + std::string(issuer) + std::string(route), {}};
  source.tls.connect_to = host + ":" + port;
  return source;
}

std::expected<std::vector<std::string>, std::string> PublishedKeyIDs(const KeySetSource& source) {
  device::HttpClient client(source.tls);
  auto answer = client.Get(source.url);
  if (!answer) return std::unexpected(source.url + ": " + answer.error());
  if (answer->status != 200) return std::unexpected(source.url + ": status " + std::to_string(answer->status));
  if (answer->body.size() > kMaxKeySetSize) return std::unexpected(source.url + ": the answer is too large");
  // With `ec` the parser reports bad JSON instead of throwing. Bad JSON, a document that is no
  // object and a missing "keys" member all lead to the same null pointer and one error.
  boost::system::error_code ec;
  const json::value document = json::parse(answer->body, ec);
  const json::object* object = ec ? nullptr : document.if_object();
  const json::value* keys = object ? object->if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return std::unexpected(source.url + ": no key set in the answer");
  std::vector<std::string> ids;
  for (const json::value& key : keys->as_array()) {
    const json::object* k = key.if_object();
    const json::value* kid = k ? k->if_contains("kid") : nullptr;
    // Entries that are no object or have no string "kid" are skipped. An empty key set is thus a
    // success with no ids, which KeyActivate answers with kRefused, not kUnreachable.
    if (kid != nullptr && kid->is_string()) ids.emplace_back(kid->as_string());
  }
  return ids;
}

Outcome KeyStatus(const store::SigningKeys& keys, bool as_json, const store::SigningKeys* encryption) {
  auto ring = keys.Load();
  if (!ring) return Failed(ring.error());
  const struct {
    const char* role;
    const protocol::SigningKey* key;
    std::string path;
  } rows[] = {
      {"signing", &ring->current, keys.Location(store::KeyRole::kCurrent)},
      {"staged", ring->next ? &*ring->next : nullptr, keys.Location(store::KeyRole::kNext)},
      {"previous", ring->previous ? &*ring->previous : nullptr, keys.Location(store::KeyRole::kPrevious)},
  };
  Outcome outcome;
  if (as_json) {
    json::object document;
    for (const auto& row : rows) {
      document[row.role] = row.key ? json::value(json::object{{"kid", row.key->KID}, {"file", row.path}})
                                   : json::value(nullptr);
    }
    if (encryption != nullptr) {
      // A failure here drops the signing part gathered so far: the caller gets the error alone,
      // never half a status.
      if (auto shown = EncryptionStatus(*encryption, &document, nullptr); !shown) return Failed(shown.error());
    }
    outcome.out = json::serialize(document) + "\n";
    return outcome;
  }
  for (const auto& row : rows) {
    if (row.key) outcome.out += std::string(row.role) + "\t" + row.key->KID + "\t" + row.path + "\n";
  }
  if (encryption != nullptr) {
    if (auto shown = EncryptionStatus(*encryption, nullptr, &outcome.out); !shown) return Failed(shown.error());
  }
  // The hint follows the signing ring only. A staged key comes first, since activating it is the
  // next step; with neither a staged nor a previous key there is no hint.
  if (ring->next) {
    outcome.out += "next: once the server publishes it (within 2 seconds of the rotation), lanyard-admin key activate\n";
  } else if (ring->previous) {
    outcome.out += "next: once no Mac relies on the previous key, lanyard-admin key retire\n";
  }
  return outcome;
}

Outcome KeyRotate(store::SigningKeys& keys) {
  auto staged = keys.Stage();
  if (!staged) return Failed(staged.error());
  // The new key is staged by now; the ring's use only selects the wording and the next command to
  // name.
  if (keys.use() == store::KeyUse::kEncryption) {
    return {kOk,
            "staged the encryption key " + staged->KID + " in " + keys.Location(store::KeyRole::kNext) + "\n" +
                "next: lanyard-admin key activate --encryption\n",
            ""};
  }
  return {kOk,
          "staged the key " + staged->KID + " in " + keys.Location(store::KeyRole::kNext) + "\n" +
              "next: the running server publishes the key within 2 seconds; then lanyard-admin key activate\n",
          ""};
}

Outcome ActivateEncryptionKey(store::SigningKeys& keys) {
  // Nothing is checked beforehand: when there is no key to activate, it is the error from Activate
  // that sets the status.
  auto activated = keys.Activate();
  if (!activated) return Failed(activated.error());
  Outcome outcome{kOk, "the encryption key " + activated->current.KID + " opens passwords from now on\n", ""};
  if (activated->previous) {
    outcome.out += "the previous encryption key " + activated->previous->KID +
                   " still opens passwords until lanyard-admin key retire --encryption; the running server "
                   "publishes the new key within 2 seconds\n";
  }
  return outcome;
}

Outcome KeyActivate(store::SigningKeys& keys, const KeySetSource& source) {
  auto ring = keys.Load();
  if (!ring) return Failed(ring.error());
  // Checked before the network is used, so that a missing staged key is reported as such even
  // while the server is down.
  if (!ring->next) return admin::Failed(kNotFound, "no key is staged; lanyard-admin key rotate stages one");
  auto published = PublishedKeyIDs(source);
  if (!published) {
    return {kUnreachable, "",
            ErrorLine(kUnreachable, "could not read the running server's key set: " + published.error()) +
                ErrorLine(kUnreachable, "the staged key signs only once the server publishes it; start the server, "
                                        "or give --url")};
  }
  // Signing with a key the server does not publish would leave Macs unable to verify the tokens.
  // Up to this point the ring has only been read, so a refusal changes nothing and the command can
  // be repeated.
  if (std::ranges::find(*published, ring->next->KID) == published->end()) {
    return admin::Failed(kRefused, "the running server does not publish the staged key " + ring->next->KID +
                                       " yet: it reads its keys every 2 seconds; run lanyard-admin key activate "
                                       "again");
  }
  auto activated = keys.Activate();
  if (!activated) return Failed(activated.error());
  Outcome outcome{kOk, "the key " + activated->current.KID + " signs from now on\n", ""};
  if (activated->previous) {
    outcome.out += "the previous key " + activated->previous->KID +
                   " stays published until lanyard-admin key retire\n";
  }
  return outcome;
}

Outcome KeyRetire(store::SigningKeys& keys) {
  // Retire hands back the key it removed, whose id the messages below still need.
  auto retired = keys.Retire();
  if (!retired) return Failed(retired.error());
  if (keys.use() == store::KeyUse::kEncryption) {
    return {kOk, "retired the encryption key " + retired->KID + "; passwords sealed to it are refused from now on\n", ""};
  }
  return {kOk,
          "retired the key " + retired->KID + "; the running server stops publishing it within 2 seconds\n", ""};
}

}  // namespace admin
