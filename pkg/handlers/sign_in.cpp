#include "pkg/handlers/sign_in.h"

#include "pkg/constants/constants.h"
#include "pkg/httpd/router.h"
#include "pkg/oidc/discovery.h"
#include "pkg/oidc/id_token.h"
#include "pkg/oidc/oauth2.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/clock.h"
#include "protocol/print.h"

#include <memory>

namespace handlers {
namespace {

namespace http = boost::beast::http;

// Built once by SetUpSignIn, before the server serves; read-only afterwards
// (the verifier's key set and the client's memory of its authentication
// style lock for themselves).
struct SignInClient {
  SignInClient(oidc::Provider p, oidc::ClientConfig c, oidc::Verifier v)
      : provider(std::move(p)), config(std::move(c)), verifier(std::move(v)) {}
  oidc::Provider provider;
  oidc::OAuth2Client config;
  oidc::Verifier verifier;
};
std::unique_ptr<const SignInClient> client;

std::unexpected<std::string> Fail(std::string_view line, std::string error) {
  protocol::Println(line);
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, std::string> SetUpSignIn() {
  auto provider = oidc::Discover(constants::OIDCISSUER);
  if (!provider) return std::unexpected("OpenID Connect discovery failed: " + provider.error());
  oidc::ClientConfig config{
      .client_id = constants::ClientID,
      .client_secret = constants::ClientSecret,
      .authorization_endpoint = provider->authorization_endpoint,
      .token_endpoint = provider->token_endpoint,
      .redirect_url = constants::RedirectURI,
      .scopes = oidc::SplitScopes(constants::Scope),
  };
  oidc::Verifier verifier(provider->issuer, constants::ClientID, provider->algorithms,
                          std::make_shared<oidc::RemoteKeySet>(provider->jwks_uri));
  client = std::make_unique<const SignInClient>(std::move(*provider), std::move(config), std::move(verifier));
  return {};
}

std::expected<std::string, std::string> randString(std::size_t nByte) {
  auto bytes = protocol::RandomBytes(nByte);
  if (!bytes) return std::unexpected(bytes.error());
  return protocol::Base64URL(*bytes);
}

void setCallbackCookie(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name,
                       std::string_view value) {
  std::string cookie = std::string(name) + "=" + std::string(value) + "; Max-Age=3600; HttpOnly";
  if (r.tls) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().insert(http::field::set_cookie, cookie);
}

void startSignIn(httpd::ResponseWriter& w, const httpd::Request& r) {
  auto state = randString(16);
  auto nonce = state ? randString(16) : state;
  if (!state || !nonce || !client) {
    protocol::Println(state && nonce ? "sign-in client not set up" : "could not draw the sign-in state: " +
                                                                         (state ? nonce.error() : state.error()));
    return httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
  }
  setCallbackCookie(w, r, "state", *state);
  setCallbackCookie(w, r, "nonce", *nonce);
  httpd::Redirect(w, r, client->config.AuthCodeURL(*state, *nonce), http::status::found);
}

std::expected<oidc::IDToken, std::string> verifyToken(httpd::ResponseWriter&, const httpd::Request& r) {
  protocol::Println("verify token");
  if (!client) return Fail("sign-in client not set up", "sign-in client not set up");
  auto query = httpd::ParseQuery(r.raw_query);
  const httpd::Values values = query ? std::move(*query) : httpd::Values();

  const std::optional<std::string> state = httpd::Cookie(r, "state");
  if (!state) return Fail("no state in cookies", "state cookie not found");
  if (*state != httpd::FormValue(values, "state")) return Fail("state did not match", "state did not match");
  protocol::Println("state matched");

  auto token = client->config.Exchange(httpd::FormValue(values, "code"));
  if (!token) return Fail("Error exchanging token" + token.error(), token.error());
  protocol::Println("Valid Exchange, getting id_token");
  if (!token->id_token) return Fail("No id_token field in oauth2 token", "no id_token in the token response");

  auto id_token = client->verifier.Verify(*token->id_token, protocol::Now());
  if (!id_token) return Fail("Failed to verify ID Token", id_token.error());

  const std::optional<std::string> nonce = httpd::Cookie(r, "nonce");
  if (!nonce) return Fail("nonce not found", "nonce cookie not found");
  if (*nonce != id_token->nonce) return Fail("nonce did not match", "nonce did not match");
  return *std::move(id_token);
}

}  // namespace handlers
