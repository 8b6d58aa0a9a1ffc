#include "pkg/handlers/token.h"

#include "pkg/audit/audit.h"
#include "pkg/handlers/key_cache.h"
#include "protocol/base64.h"
#include "protocol/jws.h"
#include "pkg/base/print.h"
#include "protocol/responses.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace handlers {
namespace {

using base::Println;

// Sent in every login answer; nothing reads refresh tokens back.
constexpr char kRefreshToken[] = "lanyard-refresh1";
static_assert(sizeof kRefreshToken - 1 == 16);

void SendJWE(httpd::ResponseWriter& w, const std::string& jwe) {
  w.Header().set(boost::beast::http::field::content_type, protocol::kLoginResponseContentType);
  w.Write(jwe);
}

// The first value of `name` in a token request's form. A body too large to
// read contributes no fields; the query still does.
std::string FormValueOf(const httpd::Request& r, std::string_view name) {
  if (const auto& form = r.Form()) return httpd::FormValue(*form, name);
  return httpd::FormValue(httpd::ParseQuery(r.raw_query).value_or(httpd::Values{}), name);
}

// How a token request ended, for the audit log and the login counts. The
// result is "bad_request" unless a step says otherwise.
struct Outcome {
  std::string_view event = "token";  // "login", "key_request", "key_exchange" once known
  std::string_view result = "bad_request";
  std::string user;  // once the request token is verified
  std::string device_id;
  std::string key_id;
};

// The result of a request whose record could not be found or read: a
// record that is not there is an unknown key; `refused` is the result when
// the request named it in a form the store refuses.
std::string_view RecordResult(const store::Error& error, std::string_view refused) {
  switch (error.kind) {
    case store::Error::kMissing: return "unknown_key";
    case store::Error::kRefused: return refused;
    default: return "error";
  }
}

// The records that a request token's key id leads to.
struct DeviceKeys {
  protocol::Key signing;                    // verifies the request token
  std::optional<protocol::Key> encryption;  // the answer's recipient, when it parses
  store::KeyID key;                          // the records they came from
  store::Device device;

  // Two keys for each of as many devices as a large site has.
  static PublicKeyCache& Cache() {
    static PublicKeyCache cache(8192);
    return cache;
  }
};

// Steps from the token's key id to the device's keys; prints why it fails.
std::optional<DeviceKeys> LoadDevice(const store::RecordStore& store, const protocol::JWS& jws, Outcome& outcome) {
  const std::string& key_id = jws.signatures.front().header.KeyID;
  if (key_id.empty()) return std::nullopt;
  outcome.key_id = key_id;
  auto key_record = store.FindKey(key_id);
  if (!key_record) {
    Println(key_record.error().text);
    outcome.result = RecordResult(key_record.error(), "bad_request");
    return std::nullopt;
  }
  // From here on the stored records are at fault, not the request.
  outcome.result = "error";
  if (key_record->PEM.empty()) {
    Println("bad conversion to key id");
    return std::nullopt;
  }
  auto signing = DeviceKeys::Cache().Parse(key_record->PEM);
  if (!signing || !protocol::IsECKey(*signing)) {
    Println("invalid ECPublicKeyFromPEM");
    return std::nullopt;
  }

  outcome.device_id = key_record->Device;
  auto device = store.LoadDevice(key_record->Device);
  if (!device) {
    Println(device.error().kind == store::Error::kMalformed ? "Unmarshal error" : "ReadFile error");
    // A key left behind by a removed device is as unknown as no key.
    outcome.result = RecordResult(device.error(), "error");
    return std::nullopt;
  }
  DeviceKeys keys{std::move(*signing), std::nullopt, *std::move(key_record), *std::move(device)};
  // Looked at only when an answer is built: a key that does not parse, or
  // is not an EC key, fails there. One that parses came from a PEM block.
  const std::string& pem = keys.device.EncryptionKey;
  if (auto encryption = DeviceKeys::Cache().Parse(pem)) keys.encryption = std::move(*encryption);
  if (!keys.encryption && (pem.empty() || !protocol::FirstPEMBlock(pem))) {
    Println("Unable to get device encryption key");
    return std::nullopt;
  }
  outcome.result = "bad_request";
  return keys;
}

// Whether the records that `keys` came from are still there, unchanged: a
// device revoked, or registered again, while its login waited on the
// directory logs no one in. Prints why not.
bool StillRegistered(const store::RecordStore& store, const DeviceKeys& keys, const Outcome& outcome) {
  auto key = store.FindKey(outcome.key_id);
  auto device = store.LoadDevice(keys.key.Device);
  if (key && *key == keys.key && device && *device == keys.device) return true;
  Println("device " + keys.key.Device + " was revoked or registered again during the login");
  return false;
}

// The device encryption key, when it is an EC key.
const protocol::Key* ECEncryptionKey(const DeviceKeys& keys) {
  if (!keys.encryption || !protocol::IsECKey(*keys.encryption)) {
    Println("Unable to get device encryption key");
    return nullptr;
  }
  return &*keys.encryption;
}

void Login(httpd::ResponseWriter& w, const store::RecordStore& store, directory::Checker& checker,
           const std::string& issuer,
           const protocol::JWS& token, const DeviceKeys& keys, const protocol::Key& service_key,
           const std::string& service_key_id, Outcome& outcome) {
  auto verified = protocol::VerifyJWTAndReturnUserClaims(token, keys.signing);
  if (!verified) {
    Println(verified.error());
    return;
  }
  const protocol::IDTokenRequestBody& claims = verified->first;
  outcome.user = claims.Username;
  if (auto accepted = checker.Check(claims.Username, claims.Password); !accepted) {
    Println("invalid username or password for user " + claims.Username);
    Println(accepted.error().text);
    outcome.result = "wrong_password";
    return;
  }
  if (!StillRegistered(store, keys, outcome)) {
    outcome.result = "unknown_key";
    return;
  }
  outcome.result = "error";
  Println("issuer: " + issuer);
  const protocol::IDTokenSubject subject{.shortname = claims.Username,
                                         .fullname = claims.Username,
                                         .groups = {"software-install", "psso-standard-users"},
                                         .email = claims.Username,
                                         .upn = claims.Username};
  const protocol::Key* device_key = ECEncryptionKey(keys);
  if (device_key == nullptr) return;
  auto jwe = protocol::CreateIDTokenResponse({.issuer = issuer,
                                              .request = claims,
                                              .subject = subject,
                                              .refresh_token = kRefreshToken,
                                              .service_key = service_key,
                                              .service_key_id = service_key_id,
                                              .device_key = *device_key});
  if (!jwe) {
    Println("Error creating jwt response");
    Println(jwe.error());
    return;
  }
  SendJWE(w, *jwe);
  outcome.result = "ok";
}

void KeyRequestOrExchange(httpd::ResponseWriter& w, const protocol::JWS& token, const DeviceKeys& keys,
                          Outcome& outcome) {
  Println("Message is v2");
  auto claims = protocol::VerifyJWTAndReturnKeyRequestClaims(token, keys.signing);
  if (!claims) {
    Println("invalid username or password");
    return;
  }
  outcome.user = claims->Username;
  Println("decrypting symmetric key.");
  const std::optional<std::string> context_key = protocol::DecodeBase64Std(keys.device.KeyExchangeKey);
  if (!context_key) {
    Println("illegal base64 data in key exchange key");
    outcome.result = "error";
    return;
  }

  const bool key_request = claims->RequestType == "key_request";
  if (!key_request && claims->RequestType != "key_exchange") {
    Println("invalid request type");
    return;
  }
  outcome.event = key_request ? "key_request" : "key_exchange";
  if (key_request) Println("key_request");
  const protocol::Key* device_key = ECEncryptionKey(keys);
  if (device_key == nullptr) {
    outcome.result = "error";
    return;
  }
  auto jwe = key_request ? protocol::CreateKeyRequestResponseClaims(*claims, *device_key, *context_key)
                         : protocol::CreateKeyExchangeResponseClaims(*claims, *device_key, *context_key);
  if (!jwe) {
    Println(jwe.error());
    // A key exchange fails on what the device sent (its key context or
    // public key); a key request only on our side.
    outcome.result = key_request ? "error" : "bad_request";
    return;
  }
  SendJWE(w, *jwe);
  outcome.result = "ok";
}

// The private key of the service key record `jwks`. A failure to parse it
// is printed with no line feed.
std::expected<protocol::Key, std::string> PrivateKeyOf(const protocol::SigningKey& jwks) {
  // Parsing the key costs more than the rest of a key exchange's own work,
  // and the record is read on every call anyway: the parsed key is used again
  // for as long as the record holds exactly the text it came from.
  struct ParsedKey {
    std::string pem;
    protocol::Key key;
  };
  static std::atomic<std::shared_ptr<const ParsedKey>> parsed;
  auto share = [](const protocol::Key& key) {
    EVP_PKEY_up_ref(key.get());
    return protocol::Key(key.get());
  };
  if (auto last = parsed.load(); last && last->pem == jwks.Pem) return share(last->key);
  auto key = jwks.PrivateKey();
  if (!key) {
    base::Print(key.error());
    return key;
  }
  parsed.store(std::make_shared<const ParsedKey>(ParsedKey{jwks.Pem, share(*key)}));
  return key;
}

// Serves one token request, noting in `outcome` how it ended.
void Serve(httpd::ResponseWriter& w, const httpd::Request& r, const store::RecordStore& store,
           directory::Checker& checker,
           store::SigningKeys& signing_keys, const std::string& issuer, Outcome& outcome) {
  // One read of the record for the key id and the key, so that both come
  // from the same key also while an administrator replaces the record.
  auto jwks = signing_keys.Current();
  if (!jwks) {
    Println(jwks.error().text);
    outcome.result = "error";
    return;
  }
  auto service_key = PrivateKeyOf(*jwks);
  if (!service_key) {
    Println(service_key.error());
    outcome.result = "error";
    return;
  }
  if (r.method != "POST") {
    Println("message not a POST");
    return;
  }

  std::string token = FormValueOf(r, "assertion");
  if (token.empty()) token = FormValueOf(r, "request");
  const std::string version = FormValueOf(r, "platform_sso_version");
  if (version == "1.0") outcome.event = "login";
  auto jws = protocol::ParseJWS(token);
  if (!jws) {
    Println(jws.error());
    return;
  }
  std::optional<DeviceKeys> keys = LoadDevice(store, *jws, outcome);
  if (!keys) return;

  if (version == "1.0") return Login(w, store, checker, issuer, *jws, *keys, *service_key, jwks->KID, outcome);
  if (version == "2.0") return KeyRequestOrExchange(w, *jws, *keys, outcome);
  Println("invalid PSSO version");
}

// Counts a login by its result and writes the request's audit line. Requests
// other than POST are neither: they never ask for anything.
void Report(const Outcome& outcome, const httpd::Request& r, const audit::Trail& trail, LoginCounts& counts) {
  if (r.method != "POST") return;
  if (outcome.event == "login") {
    metrics::Counter* counter = outcome.result == "ok"               ? &counts.ok
                                : outcome.result == "wrong_password" ? &counts.wrong_password
                                : outcome.result == "unknown_key"    ? &counts.unknown_key
                                : outcome.result == "bad_request"    ? &counts.bad_request
                                                                     : &counts.error;
    counter->Increment();
  }
  trail.Record({.event = outcome.event,
                 .result = outcome.result,
                .user = outcome.user,
                .device_id = outcome.device_id,
                .key_id = outcome.key_id,
                .client = r.remote_addr});
}

}  // namespace

std::expected<protocol::Key, std::string> ServiceSigningKey(store::SigningKeys& keys) {
  auto jwks = keys.Current();
  if (!jwks) {
    Println(jwks.error().text);
    return std::unexpected(jwks.error().text);
  }
  return PrivateKeyOf(*jwks);
}

bool TokenWaitsFor(const httpd::Request& r) {
  return r.method == "POST" && FormValueOf(r, "platform_sso_version") == "1.0";
}

httpd::Handler Token(store::RecordStore& records, store::SigningKeys& keys, std::string issuer,
                     const audit::Trail& trail, directory::Checker& checker, LoginCounts& counts) {
  return [&records, &keys, issuer = std::move(issuer), &trail, &checker, &counts](httpd::ResponseWriter& w,
                                                                                  const httpd::Request& r) {
    Println("Request for /token");
    Outcome outcome;
    Serve(w, r, records, checker, keys, issuer, outcome);
    Report(outcome, r, trail, counts);
  };
}

}  // namespace handlers
