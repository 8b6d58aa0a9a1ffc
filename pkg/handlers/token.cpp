#include "pkg/handlers/token.h"

#include "pkg/handlers/groups.h"
#include "pkg/handlers/unavailable.h"

#include "pkg/base/clock.h"
#include "pkg/base/print.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/openssl_util.h"
#include "protocol/jws.h"
#include "protocol/responses.h"

#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace handlers {
namespace {

using base::Println;

// A refresh token's random bytes, and a family id's.
constexpr std::size_t kRefreshTokenBytes = 32;
constexpr std::size_t kFamilyBytes = 16;

// The result of a request that the records could not be reached for.
constexpr std::string_view kUnavailable = "unavailable";

// Why a request gets no token: the result it is recorded and counted under,
// and the lines logged for it once the step has failed.
struct Failure {
  std::string_view result;
  std::vector<std::string> lines;
};

template <typename T>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> Fail(std::string_view result, std::initializer_list<std::string_view> lines = {}) {
  return std::unexpected(Failure{result, std::vector<std::string>(lines.begin(), lines.end())});
}

// A new reference to the same OpenSSL key.
protocol::Key Share(const protocol::Key& key) {
  EVP_PKEY_up_ref(key.get());
  return protocol::Key(key.get());
}

// The first value of `name` in a token request's form. A body too large to
// read contributes no fields; the query still does.
std::string FormValueOf(const httpd::Request& r, std::string_view name) {
  if (const auto& form = r.Form()) return httpd::FormValue(*form, name);
  return httpd::FormValue(httpd::ParseQuery(r.raw_query).value_or(httpd::Values{}), name);
}

// The result of a request whose record could not be found or read: a record
// that is not there is an unknown key; `refused` is the result when the
// request named it in a form the store refuses; records that can't be reached
// now leave the request unanswered (503).
std::string_view RecordResult(const store::Error& error, std::string_view refused) {
  switch (error.kind) {
    case store::Error::kMissing: return "unknown_key";
    case store::Error::kRefused: return refused;
    case store::Error::kUnavailable: return kUnavailable;
    default: return "error";
  }
}

// The service key that signs ID tokens, with the key id they name.
struct ServiceKey {
  protocol::Key key;
  std::string key_id;
};

// The key record that a request token's key id names, and the device signing
// key in it, which verifies the token.
struct SigningRecord {
  store::KeyID record;
  protocol::Key key;
};

// The records that a request token's key id leads to, and their keys.
struct DeviceKeys {
  protocol::Key signing;                    // verifies the request token
  std::optional<protocol::Key> encryption;  // the answer's recipient, when it parses
  store::KeyID key;                         // the records they came from
  store::Device device;
};

// From the store's records of the token's key id (not empty) to its key
// record. A key id that is not there is an unknown key; from here on the
// stored records are at fault, not the request.
Step<SigningRecord> FindSigningKey(const store::RecordStore& records, PublicKeyCache& cache, const std::string& key_id) {
  auto record = records.FindKey(key_id);
  if (!record) {
    // An unknown key is logged in the record files' words on every backend.
    const store::Error& error = record.error();
    return Fail(RecordResult(error, "bad_request"), {error.kind == store::Error::kMissing
                                                          ? std::string_view("error opening file in ReadFile")
                                                          : std::string_view(error.text)});
  }
  if (record->PEM.empty()) return Fail("error", {"bad conversion to key id"});
  auto key = cache.Parse(record->PEM);
  if (!key || !protocol::IsECKey(*key)) return Fail("error", {"invalid ECPublicKeyFromPEM"});
  return SigningRecord{*std::move(record), *std::move(key)};
}

// The device record that the key record names. A key left behind by a
// removed device is as unknown as no key. The device's encryption key is
// looked at only when an answer is built: one that does not parse, or is not
// an EC key, fails there; one that parses came from a PEM block.
Step<DeviceKeys> LoadDevice(const store::RecordStore& records, PublicKeyCache& cache, SigningRecord signing) {
  auto device = records.LoadDevice(signing.record.Device);
  if (!device) {
    const store::Error& error = device.error();
    return Fail(RecordResult(error, "error"), {error.kind == store::Error::kMalformed     ? std::string_view("Unmarshal error")
                                               : error.kind == store::Error::kUnavailable ? std::string_view(error.text)
                                                                                          : std::string_view("ReadFile error")});
  }
  DeviceKeys keys{std::move(signing.key), std::nullopt, std::move(signing.record), *std::move(device)};
  const std::string& pem = keys.device.EncryptionKey;
  if (auto encryption = cache.Parse(pem)) keys.encryption = std::move(*encryption);
  if (!keys.encryption && (pem.empty() || !protocol::FirstPEMBlock(pem))) {
    return Fail("error", {"Unable to get device encryption key"});
  }
  return keys;
}

// The device encryption key, when it is an EC key.
Step<const protocol::Key*> ECEncryptionKey(const DeviceKeys& keys) {
  if (!keys.encryption || !protocol::IsECKey(*keys.encryption)) {
    return Fail("error", {"Unable to get device encryption key"});
  }
  return &*keys.encryption;
}

// A version 2.0 request's claims, and the symmetric key that seals its key
// context (the device record's key exchange key).
struct KeyClaims {
  protocol::KeyRequestBody body;
  std::string context_key;
};

// A request token whose signature verified against the device signing key.
struct Claims {
  std::variant<protocol::IDTokenRequestBody, KeyClaims> body;
  std::string user;               // the user the request is for; empty for a refresh
  std::string request_type;       // what a version 2.0 token asks for; 1.0: its grant_type
  std::string request_nonce;      // the server nonce it names
};

// How the request token of each platform_sso_version is read: `verify`
// checks its signature and reads its claims, then `prepare` (when set) reads
// what every grant of the version needs. A version not listed is refused.
struct Version {
  std::string_view name;
  Step<Claims> (*verify)(const protocol::JWS& token, const DeviceKeys& keys);
  Step<void> (*prepare)(Claims& claims, const DeviceKeys& keys);
};

Step<Claims> VerifyLogin(const protocol::JWS& token, const DeviceKeys& keys) {
  auto verified = protocol::VerifyJWTAndReturnUserClaims(token, keys.signing);
  if (!verified) return Fail("bad_request", {verified.error()});
  std::string user = verified->first.Username;
  std::string grant_type = verified->first.GrantType;
  std::string request_nonce = verified->first.RequestNonce;
  return Claims{std::move(verified->first), std::move(user), std::move(grant_type), std::move(request_nonce)};
}

Step<Claims> VerifyKeyRequest(const protocol::JWS& token, const DeviceKeys& keys) {
  Println("Message is v2");
  auto claims = protocol::VerifyJWTAndReturnKeyRequestClaims(token, keys.signing);
  if (!claims) return Fail("bad_request", {"invalid username or password"});
  std::string user = claims->Username;
  std::string request_type = claims->RequestType;
  std::string request_nonce = claims->RequestNonce;
  return Claims{KeyClaims{*std::move(claims), {}}, std::move(user), std::move(request_type), std::move(request_nonce)};
}

Step<void> ReadContextKey(Claims& claims, const DeviceKeys& keys) {
  Println("decrypting symmetric key.");
  std::optional<std::string> context_key = protocol::DecodeBase64Std(keys.device.KeyExchangeKey);
  if (!context_key) return Fail("error", {"illegal base64 data in key exchange key"});
  std::get<KeyClaims>(claims.body).context_key = std::move(*context_key);
  return {};
}

constexpr Version kVersions[] = {
    {"1.0", VerifyLogin, nullptr},
    {"2.0", VerifyKeyRequest, ReadContextKey},
};

// What a grant learns that the trail records, whether it answers or not.
struct Notes {
  std::string user;    // a refresh's, from its token
  std::string family;  // the refresh token family it started or used
};

// What a grant answers from: the verified request and the server's side.
struct Context {
  const std::string& issuer;
  store::RecordStore& records;
  directory::Checker& checker;
  const TokenOptions& options;
  const ServiceKey& service;
  const DeviceKeys& device;
  const std::string& key_id;
  const Claims& claims;
  Notes& notes;
};

// Spends the request's server nonce. One that is missing, unknown, expired
// or spent refuses the request.
Step<void> SpendRequestNonce(store::RecordStore& records, const std::string& request_nonce) {
  if (request_nonce.empty()) return Fail("bad_nonce", {"request_nonce missing"});
  auto use = records.ConsumeNonce(request_nonce, base::Now());
  if (!use) return Fail(RecordResult(use.error(), "error"), {use.error().text});
  switch (*use) {
    case store::NonceUse::kConsumed: return {};
    case store::NonceUse::kUnknown: return Fail("bad_nonce", {"request_nonce unknown"});
    case store::NonceUse::kExpired: return Fail("bad_nonce", {"request_nonce expired"});
    case store::NonceUse::kSpent: break;
  }
  return Fail("bad_nonce", {"request_nonce already used"});
}

// A new refresh token and the SHA-256 (lower-case hex) the store keeps of it.
struct NewToken {
  std::string token;
  std::string hash;
};

std::string HashOf(std::string_view token) { return protocol::Hex(protocol::openssl::SHA256(token).value_or("")); }

Step<NewToken> MakeRefreshToken() {
  auto bytes = protocol::RandomBytes(kRefreshTokenBytes);
  if (!bytes) return Fail("error", {bytes.error()});
  NewToken made{protocol::Base64URL(*bytes), ""};
  made.hash = HashOf(made.token);
  if (made.hash.size() != 64) return Fail("error", {"cannot digest the refresh token"});
  return made;
}

// The login response for `user`: an ID token for the request, and the
// refresh token with its lifetime.
// The groups every login names while they do not come from the directory.
std::vector<std::string> FixedGroups() { return {"software-install", "psso-standard-users"}; }

Step<std::string> Answer(const Context& c, const std::string& user, std::vector<std::string> groups,
                         const std::string& refresh_token, std::int64_t refresh_expires_in) {
  const auto& request = std::get<protocol::IDTokenRequestBody>(c.claims.body);
  Println("issuer: " + c.issuer);
  const protocol::IDTokenSubject subject{.shortname = user,
                                         .fullname = user,
                                         .groups = std::move(groups),
                                         .email = user,
                                         .upn = user};
  auto device_key = ECEncryptionKey(c.device);
  if (!device_key) return std::unexpected(device_key.error());
  auto jwe = protocol::CreateIDTokenResponse({.issuer = c.issuer,
                                              .request = request,
                                              .subject = subject,
                                              .refresh_token = refresh_token,
                                              .refresh_token_expires_in = refresh_expires_in,
                                              .backdate = c.options.clock_skew.count(),
                                              .service_key = c.service.key,
                                              .service_key_id = c.service.key_id,
                                              .device_key = **device_key});
  if (!jwe) return Fail("error", {"Error creating jwt response", jwe.error()});
  return *std::move(jwe);
}

// Whether the records that the request's keys came from are still there,
// unchanged: a device revoked, or registered again, while its login waited
// on the directory logs no one in.
Step<void> StillRegistered(const Context& c) {
  auto key = c.records.FindKey(c.key_id);
  auto device = c.records.LoadDevice(c.device.key.Device);
  if (key && *key == c.device.key && device && *device == c.device.device) return {};
  for (const store::Error* error : {key ? nullptr : &key.error(), device ? nullptr : &device.error()}) {
    if (error != nullptr && error->kind == store::Error::kUnavailable) return Fail(kUnavailable, {error->text});
  }
  return Fail("unknown_key", {"device " + c.device.key.Device + " was revoked or registered again during the login"});
}

// The password that the login request sends, in its claims or in an
// assertion sealed to the server.
Step<std::string> PasswordOf(const Context& c, const protocol::IDTokenRequestBody& request) {
  if (!SendsEncryptedPassword(c.options.encrypted, request)) return request.Password;
  auto password = AssertedPassword(c.options.encrypted, request, base::Now());
  if (password) return *std::move(password);
  const base::Error& error = password.error();
  return Fail(error.kind == base::Error::kRefused       ? "bad_request"
              : error.kind == base::Error::kUnavailable ? kUnavailable
                                                        : "error",
              {error.text});
}

Step<std::string> Login(const Context& c) {
  const auto& request = std::get<protocol::IDTokenRequestBody>(c.claims.body);
  auto password = PasswordOf(c, request);
  if (!password) return std::unexpected(password.error());
  auto accepted = c.checker.Check(request.Username, *password);
  if (!accepted) {
    return Fail("wrong_password", {"invalid username or password for user " + request.Username, accepted.error().text});
  }
  if (auto registered = StillRegistered(c); !registered) return std::unexpected(registered.error());
  // A new family, bound to this device signing key and client id.
  auto made = MakeRefreshToken();
  if (!made) return std::unexpected(made.error());
  auto family = protocol::RandomBytes(kFamilyBytes);
  if (!family) return Fail("error", {family.error()});
  const std::int64_t now = base::Now();
  const std::int64_t family_end = now + c.options.refresh_family_lifetime.count();
  const store::RefreshToken first{.Hash = made->hash,
                                  .Family = protocol::Hex(*family),
                                  .User = request.Username,
                                  .Device = c.device.key.Device,
                                  .KeyID = c.key_id,
                                  .ClientID = request.ClientID,
                                  .Issued = now,
                                  .Expires = std::min(now + c.options.refresh_lifetime.count(), family_end),
                                  .FamilyExpires = family_end,
                                  .State = store::kRefreshLive};
  if (auto put = c.records.PutRefreshToken(first); !put) {
    return Fail(RecordResult(put.error(), "error"), {"refresh token not stored: " + put.error().text});
  }
  c.notes.family = first.Family;
  return Answer(c, request.Username,
                accepted->groups ? AnsweredGroups(request.RequestedGroups, *accepted->groups) : FixedGroups(),
                made->token, first.Expires - now);
}

// Why a refresh token was refused: the result and the line.
std::unexpected<Failure> RefusedRefresh(store::RefreshUse use, const std::string& family) {
  switch (use) {
    case store::RefreshUse::kUnknown: return Fail("unknown", {"refresh token refused: unknown"});
    case store::RefreshUse::kOtherDevice:
      return Fail("other_device", {"refresh token refused: bound to another device, family " + family});
    case store::RefreshUse::kOtherClient:
      return Fail("other_client", {"refresh token refused: bound to another client id, family " + family});
    case store::RefreshUse::kRevoked: return Fail("revoked", {"refresh token refused: revoked, family " + family});
    case store::RefreshUse::kSpent:
      return Fail("spent", {"refresh token refused: spent before; family " + family + " revoked"});
    case store::RefreshUse::kExpired: return Fail("expired", {"refresh token refused: expired, family " + family});
    case store::RefreshUse::kRotated: break;
  }
  return Fail("error", {"refresh token refused"});
}

// A refresh: no password, the user is the token's. The token must be live
// and bound to the device signing key that signed the request and to its
// client id; it is spent, and the answer carries the next one of its family.
Step<std::string> Refresh(const Context& c) {
  const auto& request = std::get<protocol::IDTokenRequestBody>(c.claims.body);
  auto next = MakeRefreshToken();
  if (!next) return std::unexpected(next.error());
  const std::string presented = request.RefreshToken.empty() ? "" : HashOf(request.RefreshToken);
  const std::int64_t now = base::Now();
  auto outcome = c.records.UseRefreshToken({.hash = presented,
                                            .key_id = c.key_id,
                                            .client_id = request.ClientID,
                                            .next_hash = next->hash,
                                            .now = now,
                                            .lifetime = c.options.refresh_lifetime.count()});
  if (!outcome) return Fail(RecordResult(outcome.error(), "error"), {outcome.error().text});
  c.notes.family = outcome->token.Family;
  if (outcome->use != store::RefreshUse::kRotated) return RefusedRefresh(outcome->use, c.notes.family);
  c.notes.user = outcome->token.User;
  // No directory is asked: with groups from the directory, a refresh names
  // none rather than guess; the next full login names them again.
  return Answer(c, outcome->token.User, c.options.groups_from_directory ? std::vector<std::string>{} : FixedGroups(),
                next->token, outcome->token.Expires - now);
}

Step<std::string> KeyRequest(const Context& c) {
  Println("key_request");
  const KeyClaims& claims = std::get<KeyClaims>(c.claims.body);
  auto device_key = ECEncryptionKey(c.device);
  if (!device_key) return std::unexpected(device_key.error());
  auto jwe = protocol::CreateKeyRequestResponseClaims(claims.body, **device_key, claims.context_key);
  if (!jwe) return Fail("error", {jwe.error()});
  return *std::move(jwe);
}

// Fails on what the device sent (its key context or public key) as a bad
// request; a key request fails only on the server's side.
Step<std::string> KeyExchange(const Context& c) {
  const KeyClaims& claims = std::get<KeyClaims>(c.claims.body);
  auto device_key = ECEncryptionKey(c.device);
  if (!device_key) return std::unexpected(device_key.error());
  auto jwe = protocol::CreateKeyExchangeResponseClaims(claims.body, **device_key, claims.context_key);
  if (!jwe) return Fail("bad_request", {jwe.error()});
  return *std::move(jwe);
}

// The grants: what a request asks for, by its platform_sso_version and the
// request_type that it signed (empty: the version alone decides), the audit
// event it is recorded as, and the function that answers it. A verified
// request that no row takes is refused.
struct Grant {
  std::string_view version;
  std::string_view request_type;
  std::string_view event;
  Step<std::string> (*answer)(const Context& c);
};

constexpr Grant kGrants[] = {
    {"1.0", "refresh_token", "refresh", Refresh},
    {"1.0", "", "login", Login},
    {"2.0", "key_request", "key_request", KeyRequest},
    {"2.0", "key_exchange", "key_exchange", KeyExchange},
};

const Version* VersionOf(std::string_view name) {
  for (const Version& version : kVersions) {
    if (version.name == name) return &version;
  }
  return nullptr;
}

const Grant* GrantOf(std::string_view version, std::string_view request_type) {
  for (const Grant& grant : kGrants) {
    if (grant.version == version && (grant.request_type.empty() || grant.request_type == request_type)) {
      return &grant;
    }
  }
  return nullptr;
}

// The event of a request of `version` before its token is read: known when
// the version alone decides the grant.
std::string_view EventOf(std::string_view version) {
  for (const Grant& grant : kGrants) {
    if (grant.version == version && grant.request_type.empty()) return grant.event;
  }
  return "token";
}

}  // namespace

// A service key record's text and the private key parsed from it.
struct TokenEndpoint::ParsedKey {
  std::string pem;
  protocol::Key key;
};

// How a token request ended: the answer, and what the trail and the counts
// take of it.
struct TokenEndpoint::Reply {
  std::string jwe;  // empty: refused
  std::string_view event = "token";
  std::string_view result = "bad_request";
  std::string user;  // once the request token is verified
  std::string device_id;
  std::string key_id;
  std::string family;
};

TokenEndpoint::TokenEndpoint(std::string issuer, store::RecordStore& records, store::SigningKeys& signing_keys,
                             directory::Checker& checker, const audit::Trail& trail, LoginCounts& counts,
                             TokenOptions options)
    : issuer_(std::move(issuer)),
      records_(records),
      signing_keys_(signing_keys),
      checker_(checker),
      trail_(trail),
      counts_(counts),
      options_(options) {}

std::expected<protocol::Key, std::string> TokenEndpoint::PrivateKeyOf(const protocol::SigningKey& record) {
  // Parsing the key costs more than the rest of a key exchange's own work,
  // and the record is read on every request anyway: the parsed key is used
  // again for as long as the record holds exactly the text it came from.
  std::shared_ptr<const ParsedKey> last;
  {
    const std::lock_guard lock(service_key_mu_);
    last = service_key_;
  }
  if (last && last->pem == record.Pem) return Share(last->key);
  auto key = record.PrivateKey();
  if (!key) return key;
  auto parsed = std::make_shared<const ParsedKey>(ParsedKey{record.Pem, Share(*key)});
  const std::lock_guard lock(service_key_mu_);
  service_key_ = std::move(parsed);
  return key;
}

TokenEndpoint::Reply TokenEndpoint::Serve(const httpd::Request& r) {
  Reply reply;
  const auto refuse = [&reply](const Failure& failure) {
    for (const std::string& line : failure.lines) Println(line);
    reply.result = failure.result;
    return reply;
  };

  // One read of the record for the key id and the key, so that both come
  // from the same key also while an administrator replaces the record.
  auto record = signing_keys_.Current();
  if (!record) {
    return refuse({record.error().kind == store::Error::kUnavailable ? kUnavailable : "error", {record.error().text}});
  }
  auto private_key = PrivateKeyOf(*record);
  if (!private_key) {
    // The parse error is logged as it is, then once more on a line.
    base::Print(private_key.error());
    return refuse({"error", {private_key.error()}});
  }
  const ServiceKey service{*std::move(private_key), record->KID};
  if (r.method != "POST") return refuse({"bad_request", {"message not a POST"}});

  std::string token = FormValueOf(r, "assertion");
  if (token.empty()) token = FormValueOf(r, "request");
  const std::string version = FormValueOf(r, "platform_sso_version");
  reply.event = EventOf(version);
  auto jws = protocol::ParseJWS(token);
  if (!jws) return refuse({"bad_request", {jws.error()}});

  const std::string& key_id = jws->signatures.front().header.KeyID;
  if (key_id.empty()) return refuse({"bad_request", {}});
  reply.key_id = key_id;
  auto signing = FindSigningKey(records_, device_keys_, key_id);
  if (!signing) return refuse(signing.error());
  reply.device_id = signing->record.Device;
  auto keys = LoadDevice(records_, device_keys_, *std::move(signing));
  if (!keys) return refuse(keys.error());

  const Version* read = VersionOf(version);
  if (read == nullptr) return refuse({"bad_request", {"invalid PSSO version"}});
  auto claims = read->verify(*jws, *keys);
  if (!claims) return refuse(claims.error());
  reply.user = claims->user;
  if (read->prepare != nullptr) {
    if (auto prepared = read->prepare(*claims, *keys); !prepared) return refuse(prepared.error());
  }
  const Grant* grant = GrantOf(version, claims->request_type);
  if (grant == nullptr) return refuse({"bad_request", {"invalid request type"}});
  reply.event = grant->event;
  // After the signature: only the device's own request spends a nonce.
  if (options_.nonce_check) {
    if (auto spent = SpendRequestNonce(records_, claims->request_nonce); !spent) return refuse(spent.error());
  }

  Notes notes;
  const Context context{issuer_, records_, checker_, options_, service, *keys, key_id, *claims, notes};
  auto jwe = grant->answer(context);
  reply.family = std::move(notes.family);
  if (!notes.user.empty()) reply.user = std::move(notes.user);
  if (!jwe) return refuse(jwe.error());
  reply.jwe = *std::move(jwe);
  reply.result = "ok";
  return reply;
}

httpd::Handler TokenEndpoint::Handler() {
  return [this](httpd::ResponseWriter& w, const httpd::Request& r) {
    Println("Request for /token");
    const Reply reply = Serve(r);
    if (reply.result == kUnavailable) AnswerUnavailable(w);
    if (!reply.jwe.empty()) {
      w.Header().set(boost::beast::http::field::content_type, protocol::kLoginResponseContentType);
      w.Write(reply.jwe);
    }
    // Requests other than POST are neither counted nor recorded: they never
    // ask for anything.
    if (r.method != "POST") return;
    if (reply.event == "refresh") {
      const std::string_view result = reply.result;
      metrics::Counter* counter = result == "ok" ? &counts_.refreshes.ok
                                  : result == "bad_request" || result == "bad_nonce" || result == "unknown_key"
                                      ? &counts_.refreshes.bad_request
                                  : result == "error" || result == kUnavailable ? &counts_.refreshes.error
                                                                                : &counts_.refreshes.refused;
      counter->Increment();
    }
    if (reply.event == "login") {
      metrics::Counter* counter = reply.result == "ok"               ? &counts_.ok
                                  : reply.result == "wrong_password" ? &counts_.wrong_password
                                  : reply.result == "unknown_key"    ? &counts_.unknown_key
                                  : reply.result == "bad_request" || reply.result == "bad_nonce" ? &counts_.bad_request
                                                                     : &counts_.error;
      counter->Increment();
    }
    trail_.Record({.event = reply.event,
                   .result = reply.result,
                   .user = reply.user,
                   .device_id = reply.device_id,
                   .key_id = reply.key_id,
                   .client = r.remote_addr,
                   .family = reply.family});
  };
}

bool TokenEndpoint::WaitsFor(const httpd::Request& r) {
  const bool records_wait = records_.MayWait();
  if (records_wait && (options_.nonce_check || !signing_keys_.HoldsCurrent())) return true;
  if (r.method != "POST") return false;
  const bool version_1 = FormValueOf(r, "platform_sso_version") == "1.0";
  if (!version_1 && !records_wait) return false;
  std::string token = FormValueOf(r, "assertion");
  if (token.empty()) token = FormValueOf(r, "request");
  auto jws = protocol::ParseJWS(token);
  if (version_1) {
    // A refresh asks no directory, but writes records. The claims are read
    // as the grant table will read them once verified, so a request that
    // runs here as a refresh can only be answered as one.
    if (records_wait || !jws) return true;
    auto claims = protocol::ReadIDTokenRequestBody(jws->payload);
    return !claims || GrantOf("1.0", claims->GrantType)->answer != Refresh;
  }
  // Refused before any record is read, or answered from records held.
  if (!jws) return false;
  const std::string& key_id = jws->signatures.front().header.KeyID;
  return !key_id.empty() && !records_.Holds(key_id);
}

}  // namespace handlers
