// The OAuth 2.0 authorization code flow of a confidential client (RFC 6749
// §4.1) with PKCE (RFC 7636, S256): the authorization request URL and the
// code exchange.
#ifndef LANYARD_PKG_OIDC_OAUTH2_H_
#define LANYARD_PKG_OIDC_OAUTH2_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oidc {

// How the client authenticates at the token endpoint (RFC 6749 §2.3.1).
enum class TokenAuth {
  kBasic,  // "client_secret_basic": an HTTP Basic Authorization header
  kPost,   // "client_secret_post": "client_id" and "client_secret" form fields
};

// The method named `name`, as the provider's metadata names it.
std::optional<TokenAuth> ParseTokenAuth(std::string_view name);

// The method for a provider that lists `supported` as its
// "token_endpoint_auth_methods_supported" (nothing: no list): Basic when the
// list names "client_secret_basic" or is absent, otherwise form fields.
TokenAuth ChooseTokenAuth(const std::optional<std::vector<std::string>>& supported);

struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string redirect_url;  // left out of requests when empty
  std::vector<std::string> scopes;
  TokenAuth token_auth = TokenAuth::kBasic;
};

// A successful token response (RFC 6749 §5.1).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;  // nothing when absent or not a text
};

// The S256 code challenge of `code_verifier`: the base64url SHA-256 of it.
std::string CodeChallenge(std::string_view code_verifier);

class OAuth2Client {
 public:
  explicit OAuth2Client(ClientConfig config) : config_(std::move(config)) {}

  const ClientConfig& config() const { return config_; }

  // The authorization endpoint, then "?" (or "&" when it already holds one),
  // then client_id, code_challenge (of `code_verifier`),
  // code_challenge_method=S256, nonce, redirect_uri (when set),
  // response_type=code, scope (the scopes joined by blanks) and state (when
  // not empty), sorted by name and form-encoded.
  std::string AuthCodeURL(std::string_view state, std::string_view nonce, std::string_view code_verifier) const;

  // Exchanges `code` with `code_verifier` at the token endpoint in one
  // request, authenticating the client the configured way only: a refused
  // exchange is not repeated another way. Succeeds on a 2xx answer, JSON or
  // form-encoded, with no "error" and a non-empty "access_token". Safe for
  // concurrent use.
  std::expected<TokenResponse, std::string> Exchange(std::string_view code, std::string_view code_verifier) const;

 private:
  ClientConfig config_;
};

// `text` split at every comma, keeping blanks and empty pieces.
std::vector<std::string> SplitScopes(std::string_view text);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_OAUTH2_H_
