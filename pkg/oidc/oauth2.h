// The OAuth 2.0 authorization code flow of a confidential client (RFC 6749
// §4.1): the authorization request URL and the code exchange.
#ifndef LANYARD_PKG_OIDC_OAUTH2_H_
#define LANYARD_PKG_OIDC_OAUTH2_H_

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oidc {

struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string redirect_url;  // left out of requests when empty
  std::vector<std::string> scopes;
};

// A successful token response (RFC 6749 §5.1).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;  // nothing when absent or not a text
};

class OAuth2Client {
 public:
  explicit OAuth2Client(ClientConfig config) : config_(std::move(config)) {}

  const ClientConfig& config() const { return config_; }

  // The authorization endpoint, then "?" (or "&" when it already holds one),
  // then client_id, nonce, redirect_uri (when set), response_type=code,
  // scope (the scopes joined by blanks) and state (when not empty), sorted by
  // name and form-encoded.
  std::string AuthCodeURL(std::string_view state, std::string_view nonce) const;

  // Exchanges `code` at the token endpoint. The client authenticates with
  // HTTP Basic first and, when that fails for any reason, once more with
  // "client_id" and "client_secret" form fields; the way that worked is kept
  // for this endpoint and client id and used alone from then on. Succeeds on
  // a 2xx answer, JSON or form-encoded, with no "error" and a non-empty
  // "access_token". Safe for concurrent use.
  std::expected<TokenResponse, std::string> Exchange(std::string_view code) const;

 private:
  enum class AuthStyle { kUnknown, kHeader, kParams };
  std::expected<TokenResponse, std::string> ExchangeWith(std::string_view code, AuthStyle style) const;

  ClientConfig config_;
  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, std::string>, AuthStyle> styles_;
};

// `text` split at every comma, keeping blanks and empty pieces.
std::vector<std::string> SplitScopes(std::string_view text);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_OAUTH2_H_
