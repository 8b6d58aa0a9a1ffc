// OpenID Connect Discovery 1.0: what the provider publishes about itself.
#ifndef LANYARD_PKG_OIDC_DISCOVERY_H_
#define LANYARD_PKG_OIDC_DISCOVERY_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oidc {

struct Provider {
  std::string issuer;                  // "issuer"
  std::string authorization_endpoint;  // "authorization_endpoint"
  std::string token_endpoint;          // "token_endpoint"
  std::string jwks_uri;                // "jwks_uri"
  std::string userinfo_endpoint;       // "userinfo_endpoint", may be empty
  // The entries of "id_token_signing_alg_values_supported" that are among
  // kSupportedAlgorithms, in the document's order; "RS256" alone when none is.
  std::vector<std::string> algorithms;
  // The texts of "token_endpoint_auth_methods_supported"; nothing when the
  // document has no such list.
  std::optional<std::vector<std::string>> token_endpoint_auth_methods;
  std::string raw;  // the document as received
};

// Fetches `issuer` (one trailing "/" removed) + "/.well-known/openid-configuration",
// following redirects. Fails unless the answer is 200 with a JSON object that
// names the issuer and the authorization, token and key set addresses as
// texts, its "issuer" equals `issuer` byte for byte, and those three
// addresses are https (plain http only to a loopback host, see
// IsSecureEndpoint).
std::expected<Provider, std::string> Discover(std::string_view issuer);

// Whether `url` is an absolute https URL, or an http one to 127.0.0.1, ::1
// or localhost (a provider on the same machine, for development).
bool IsSecureEndpoint(std::string_view url);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_DISCOVERY_H_
