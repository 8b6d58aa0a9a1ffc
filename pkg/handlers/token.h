// The token endpoint: a registered Mac's login (version 1.0) and its key
// requests and key exchanges (version 2.0). Every answer is 200: on success a
// compact JWE to the device's encryption key with the PSSO login-response
// content type; on any failure an empty body, the reason only in the log.
#ifndef LANYARD_PKG_HANDLERS_TOKEN_H_
#define LANYARD_PKG_HANDLERS_TOKEN_H_

#include "pkg/audit/audit.h"
#include "pkg/directory/checker.h"
#include "pkg/handlers/assertion.h"
#include "pkg/handlers/key_cache.h"
#include "pkg/httpd/router.h"
#include "pkg/metrics/metrics.h"
#include "pkg/store/record_store.h"
#include "pkg/store/signing_keys.h"
#include "protocol/key.h"
#include "protocol/signing_key.h"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace handlers {

// Logins (version 1.0 requests) since start, by how they ended.
struct LoginCounts {
  metrics::Counter ok;
  metrics::Counter wrong_password;  // the directory refused the password, or could not check it
  metrics::Counter unknown_key;     // no key record, or none for its device
  metrics::Counter bad_request;     // malformed, or the signature does not verify
  metrics::Counter error;           // the server's records or keys failed
  // Refreshes, which are not logins, by how they ended.
  struct {
    metrics::Counter ok;
    metrics::Counter refused;      // the token unknown, spent, revoked, expired, or bound to another device or client
    metrics::Counter bad_request;  // malformed, a bad signature or nonce, an unknown key
    metrics::Counter error;        // the server's records or keys failed
  } refreshes;
};

// What the token route checks beyond the request's signature, and what it
// hands out.
struct TokenOptions {
  // Each request must name, as its "request_nonce", a nonce record the nonce
  // route stored, live and unused; the request spends it.
  bool nonce_check = true;
  std::chrono::seconds clock_skew{60};  // how far back each ID token's "iat" lies
  std::chrono::seconds refresh_lifetime{60000};
  std::chrono::seconds refresh_family_lifetime{1209600};  // from the full login
  // With encrypted.keys, a login may send its password in an assertion
  // sealed to the server (see assertion.h); one that fails its checks is a
  // bad request.
  EncryptedLogins encrypted = {};
  // Logins answer the groups the directory names (the checker's groups); a
  // refresh, which asks no directory, then names none.
  bool groups_from_directory = false;
};

// Serves the token route. A request is read in steps: the service signing
// key (read from its record on every request, so that a rotation is seen at
// once), the form, the request token, the device's records that its key id
// leads to, the claims that the device signed, and then the grant that the
// request asks for (see the table in token.cpp), which builds the answer.
// Each POST is written to the trail (event "login", "refresh",
// "key_request", "key_exchange", or "token" when the request never showed
// which it was, with the result "ok" or why not: "bad_request",
// "unknown_key", "wrong_password", "bad_nonce", "error"; a refresh's own
// refusals "unknown", "spent", "revoked", "expired", "other_device",
// "other_client"; logins and refreshes with their token family) and each
// login and refresh counted.
//
// A login starts a family of refresh tokens: a fresh token (32 random
// bytes, base64url) that the store keeps as its SHA-256, bound to the user,
// the device signing key, the client id and the family's end. A refresh
// (a version 1.0 request whose signed "grant_type" is "refresh_token")
// answers as a login does for the token's user and rotates the token. Safe for many threads
// at once; the collaborators must outlive the endpoint and its handler.
class TokenEndpoint {
 public:
  // `issuer` is the ID tokens' "iss".
  TokenEndpoint(std::string issuer, store::RecordStore& records, store::SigningKeys& signing_keys,
                directory::Checker& checker, const audit::Trail& trail, LoginCounts& counts,
                TokenOptions options = {});
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  httpd::Handler Handler();

  // Whether answering `r` may wait, so that the route hands it to a handler
  // thread. A login waits for the directory. With records that may wait (a
  // database) so does every request that writes them (a refresh, a spent
  // request nonce) or that reads one the store does not hold in memory; a
  // key request or exchange whose records are held is answered at once.
  // Every other request is answered from the records and CPU work alone.
  //
  // Held records are dropped when a change is announced: one announced
  // between this answer and the request's reads (microseconds) makes that
  // request read the database on the I/O thread.
  bool WaitsFor(const httpd::Request& r);

 private:
  struct ParsedKey;
  struct Reply;

  Reply Serve(const httpd::Request& r);
  // The private key of the service key record, parsed once per record text.
  std::expected<protocol::Key, std::string> PrivateKeyOf(const protocol::SigningKey& record);

  const std::string issuer_;
  store::RecordStore& records_;
  store::SigningKeys& signing_keys_;
  directory::Checker& checker_;
  const audit::Trail& trail_;
  LoginCounts& counts_;
  const TokenOptions options_;
  // Two keys for each of as many devices as a large site has.
  PublicKeyCache device_keys_{8192};
  std::mutex service_key_mu_;
  std::shared_ptr<const ParsedKey> service_key_;  // guarded by service_key_mu_
};

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_TOKEN_H_
