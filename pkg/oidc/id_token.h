// ID-token verification (OpenID Connect Core 1.0 §3.1.3.7): a compact JWS
// with one signature under an allowed algorithm, signed by a key of the
// provider's key set, from the provider's issuer, for our client, issued
// and valid now, and naming who signed in.
#ifndef LANYARD_PKG_OIDC_ID_TOKEN_H_
#define LANYARD_PKG_OIDC_ID_TOKEN_H_

#include "pkg/oidc/key_set.h"

#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace oidc {

// What callers read of a verified token.
struct IDToken {
  std::string issuer;   // "iss"
  std::string subject;  // "sub"
  std::string nonce;    // "nonce", empty when absent
};

class Verifier {
 public:
  // `algorithms` are those allowed in the token's "alg". An empty
  // `client_id` makes every verification fail.
  Verifier(std::string issuer, std::string client_id, std::vector<std::string> algorithms,
           std::shared_ptr<RemoteKeySet> keys)
      : issuer_(std::move(issuer)), client_id_(std::move(client_id)), algorithms_(std::move(algorithms)),
        keys_(std::move(keys)) {}

  // Checks, in order: the form, "alg", the signature, "iss" equal to the
  // issuer, "aud" (a text or a list of texts) holding the client id, "azp"
  // equal to the client id when present (and present when "aud" names
  // several), "exp" not before `now`, "nbf", when present, and "iat" not
  // after `now` + 60 s, and "sub" a text that is not empty.
  std::expected<IDToken, std::string> Verify(std::string_view token, std::time_t now) const;

 private:
  std::string issuer_;
  std::string client_id_;
  std::vector<std::string> algorithms_;
  std::shared_ptr<RemoteKeySet> keys_;
};

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_ID_TOKEN_H_
