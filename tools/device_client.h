// The device's side of the token endpoint: builds and signs the requests a
// Mac sends, posts them, opens the encrypted answers and checks them.
//
// The server's routes are taken at their default paths below `base` (e.g.
// "https://idp.example"): /nonce, /token and /.well-known/jwks.json.
#ifndef LANYARD_TOOLS_DEVICE_CLIENT_H_
#define LANYARD_TOOLS_DEVICE_CLIENT_H_

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/key.h"
#include "tools/device_identity.h"
#include "tools/http_client.h"

namespace device {

// Why an operation failed; main turns the kind into the exit status.
struct Failure {
  enum Kind {
    kLocal = 3,        // the device's own files or keys
    kTransport = 4,    // no HTTP answer, or a status other than 200
    kEmptyAnswer = 5,  // the server refused: 200 with an empty body
    kBadAnswer = 6,    // an answer that does not open or check out
  } kind;
  std::string text;
};

template <typename T>
using Result = std::expected<T, Failure>;

// What the device puts in every request and checks in every answer.
struct RequestOptions {
  std::string client_id = "lanyard-device";
  std::string apv;  // base64url PartyVInfo; empty: a fresh random one per request
  std::string audience;  // a refresh request's "aud": the token endpoint's URL
  std::vector<std::string> groups;  // a login's requested groups; empty: none asked for
  // With a key: a login sends its password sealed to it (the server's
  // encryption key) in an embedded assertion, grant_type
  // urn:ietf:params:oauth:grant-type:jwt-bearer, and none in its claims.
  std::shared_ptr<const protocol::Key> encrypt_to;
  std::string assertion_audience;  // the assertion's "aud"; empty: client_id
  std::string apv_prefix = "APPLEEMBEDDED";
};

// A request token ready to post, with what opening its answer needs.
struct SignedRequest {
  std::string token;
  std::string version;      // "1.0" or "2.0"
  std::string party_v_info;  // the bytes of the request's apv
  std::string nonce;        // the request's "nonce"
};

Result<SignedRequest> SignLogin(const Identity& identity, std::string_view user, std::string_view password,
                                std::string_view request_nonce, const RequestOptions& options);
Result<SignedRequest> SignKeyRequest(const Identity& identity, std::string_view user, std::string_view request_nonce,
                                     const RequestOptions& options);
// A key exchange with the key context of an earlier key request and the
// device's public point (65 bytes, uncompressed).
Result<SignedRequest> SignKeyExchange(const Identity& identity, std::string_view user, std::string_view request_nonce,
                                      std::string_view key_context, std::string_view public_point,
                                      const RequestOptions& options);
// A refresh: no user name and no password, the refresh token of the last
// answer, grant_type "refresh_token", under the JWS "typ"
// "platformsso-refresh-request+jwt".
Result<SignedRequest> SignRefresh(const Identity& identity, std::string_view refresh_token,
                                  std::string_view request_nonce, const RequestOptions& options);

// The form a Mac posts: "assertion" and "platform_sso_version".
FormFields TokenForm(const SignedRequest& request);

// Posts the request and opens the answer; the result is the decrypted body.
// An empty 200 answer is kEmptyAnswer, "the server answered with an empty body".
Result<std::string> PostRequest(HttpClient& http, std::string_view base, const Identity& identity,
                                const SignedRequest& request);

// The server's encryption key: the EC key with "use" "enc" in its JWKS
// document at `base`; kBadAnswer when it publishes none.
Result<protocol::Key> FetchEncryptionKey(HttpClient& http, std::string_view base);

// The nonce endpoint's "Nonce".
Result<std::string> FetchNonce(HttpClient& http, std::string_view base);

// The claims of `id_token` after its ES256 signature verified against the key
// of its "kid" in the JWKS document `jwks`.
Result<boost::json::object> VerifyIDToken(std::string_view id_token, std::string_view jwks);

struct LoginResult {
  boost::json::object body;    // the decrypted login response, less the token
  boost::json::object claims;  // the verified ID token's claims
};

// A version 1.0 login: fetches a nonce, posts the login, verifies the ID
// token against the server's JWKS document and checks its "nonce".
Result<LoginResult> Login(HttpClient& http, std::string_view base, const Identity& identity, std::string_view user,
                          std::string_view password, const RequestOptions& options);

// A refresh with `refresh_token` (the one the last login or refresh
// answered): fetches a nonce, posts the refresh, and checks the answer as
// Login does. Its "aud" is BASE/token unless the options name one.
Result<LoginResult> Refresh(HttpClient& http, std::string_view base, const Identity& identity,
                            std::string_view refresh_token, RequestOptions options);

// A certificate's subject, issuer, serial, validity and key usage.
Result<boost::json::object> CertificateSummary(std::string_view der);

// A version 2.0 key request (with a nonce fetched first); the key context it
// returns is kept in `dir`.
Result<boost::json::object> KeyRequest(HttpClient& http, std::string_view base, const Identity& identity,
                                       std::string_view user, std::string_view dir, const RequestOptions& options);

// A version 2.0 key exchange with the key context kept in `dir` and a fresh
// P-256 key; reports the returned "key" and whether it equals the ECDH
// secret of that key and the certificate's public key.
Result<boost::json::object> KeyExchange(HttpClient& http, std::string_view base, const Identity& identity,
                                        std::string_view user, std::string_view dir, const RequestOptions& options);

}  // namespace device

#endif  // LANYARD_TOOLS_DEVICE_CLIENT_H_
