/*
 * Runs the authorization code flow against the upstream provider. SetUp does discovery once and
 * builds the client and the ID token verifier. Start puts three fresh random values into cookies
 * and sends the browser to the provider; Verify, run on the callback, compares the returned values
 * with those cookies and exchanges the code. The cookies are the only link between the two calls,
 * so their names must match in Start, in Verify and in the list of cookies to clear.
 */
#include "pkg/handlers/sign_in.h"

#include "pkg/httpd/router.h"
#include "pkg/oidc/discovery.h"
#include "pkg/oidc/id_token.h"
#include "pkg/oidc/oauth2.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"
#include "pkg/base/print.h"

#include <memory>

namespace handlers {
namespace {

namespace http = boost::beast::http;

// Logs one text and returns another: the first is for the log, the second is the caller's error.
std::unexpected<std::string> Fail(std::string_view line, std::string error) {
  base::Println(line);
  return std::unexpected(std::move(error));
}

// The cookies of a sign-in in progress.
constexpr std::string_view kSignInCookies[] = {"state", "nonce", "pkce"};

void AddCookie(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name, std::string_view value,
               std::string_view max_age) {
  std::string cookie = std::string(name) + "=" + std::string(value) + "; Max-Age=" + std::string(max_age) + "; HttpOnly";
  // Secure is left out on a plain connection, where browsers would generally refuse or withhold
  // such a cookie and the callback would fail.
  if (r.tls) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // insert appends a further field, whereas set would replace the previous one and leave just the
  // last of the three cookies.
  w.Header().insert(http::field::set_cookie, cookie);
}

}  // namespace

// Any failure in discovery is returned, so a client exists only with known endpoints. A configured
// token endpoint authentication wins over the one chosen from the discovery document.
std::expected<std::unique_ptr<const SignInClient>, std::string> SignInClient::SetUp(const settings::SignIn& sign_in) {
  const std::optional<oidc::TokenAuth>& token_auth = sign_in.token_auth;
  auto provider = oidc::Discover(sign_in.provider);
  if (!provider) return std::unexpected("OpenID Connect discovery failed: " + provider.error());
  oidc::ClientConfig config{
      .client_id = sign_in.client_id,
      .client_secret = sign_in.client_secret,
      .authorization_endpoint = provider->authorization_endpoint,
      .token_endpoint = provider->token_endpoint,
      .redirect_url = sign_in.redirect_uri,
      .scopes = oidc::SplitScopes(sign_in.scope),
      .token_auth = token_auth.value_or(oidc::ChooseTokenAuth(provider->token_endpoint_auth_methods)),
  };
  // The verifier is tied to the discovered issuer, this client id and the provider's listed
  // algorithms. The key set is made from the address of the provider's keys.
  oidc::Verifier verifier(provider->issuer, sign_in.client_id, provider->algorithms,
                          std::make_shared<oidc::RemoteKeySet>(provider->jwks_uri));
  return std::make_unique<const SignInClient>(std::move(config), std::move(verifier));
}

// Base64url makes the result fit for cookies and URLs without escaping: 16 bytes give 22
// characters, 32 bytes give 43.
std::expected<std::string, std::string> RandomString(std::size_t nByte) {
  auto bytes = protocol::RandomBytes(nByte);
  if (!bytes) return std::unexpected(bytes.error());
  return protocol::Base64URL(*bytes);
}

void SetCallbackCookie(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name,
                       std::string_view value) {
  // 3600 seconds gives the user an hour to finish at the provider; after that the browser drops
  // the cookies and Verify finds no state.
  AddCookie(w, r, name, value, "3600");
}

void SignInClient::Start(httpd::ResponseWriter& w, const httpd::Request& r) const {
  // State and nonce of 16 random bytes; the code verifier of 32, which gives
  // the 43 characters RFC 7636 asks for at least.
  auto state = RandomString(16);
  // Each draw happens only if the one before succeeded; otherwise its error is handed along.
  // Testing the last value below therefore covers all three.
  auto nonce = state ? RandomString(16) : state;
  auto verifier = nonce ? RandomString(32) : nonce;
  if (!verifier) {
    base::Println("could not draw the sign-in state: " + verifier.error());
    return httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
  }
  // The cookies are added only after all the draws have succeeded, so a 500 carries none of them.
  SetCallbackCookie(w, r, "state", *state);
  SetCallbackCookie(w, r, "nonce", *nonce);
  SetCallbackCookie(w, r, "pkce", *verifier);
  httpd::Redirect(w, r, config_.AuthCodeURL(*state, *nonce, *verifier), http::status::found);
}

std::expected<oidc::IDToken, std::string> SignInClient::Verify(httpd::ResponseWriter& w, const httpd::Request& r) const {
  base::Println("verify token");
  // A sign-in is completed or refused once: its cookies go either way.
  for (const std::string_view name : kSignInCookies) AddCookie(w, r, name, "", "0");
  // The cleared cookies above affect only the response; the checks below still read the values the
  // request brought.
  auto query = httpd::ParseQuery(r.raw_query);
  const httpd::Values values = query ? std::move(*query) : httpd::Values();

  const std::optional<std::string> state = httpd::Cookie(r, "state");
  if (!state) return Fail("no state in cookies", "state cookie not found");
  if (state->empty()) return Fail("empty state in cookies", "state cookie is empty");
  // The cookie shows which browser began the sign-in, so a callback link opened in another browser
  // fails here. The empty case is ruled out first, since an empty cookie would equal a missing
  // query value.
  if (*state != httpd::FormValue(values, "state")) return Fail("state did not match", "state did not match");
  base::Println("state matched");
  // The code goes to the provider only for a callback that can complete.
  const std::optional<std::string> nonce = httpd::Cookie(r, "nonce");
  if (!nonce) return Fail("nonce not found", "nonce cookie not found");
  if (nonce->empty()) return Fail("empty nonce in cookies", "nonce cookie is empty");
  const std::optional<std::string> verifier = httpd::Cookie(r, "pkce");
  if (!verifier || verifier->empty()) return Fail("no code verifier in cookies", "pkce cookie not found or empty");

  // The provider can compare this verifier with the challenge sent in Start, which binds the code
  // to the browser that holds the cookie.
  auto token = config_.Exchange(httpd::FormValue(values, "code"), *verifier);
  if (!token) return Fail("Error exchanging token" + token.error(), token.error());
  base::Println("Valid Exchange, getting id_token");
  if (!token->id_token) return Fail("No id_token field in oauth2 token", "no id_token in the token response");

  // The token's nonce is read only after the token itself has been verified.
  auto id_token = verifier_.Verify(*token->id_token, base::Now());
  if (!id_token) return Fail("Failed to verify ID Token", id_token.error());

  // Ties the ID token to this sign-in: a valid token issued for another one carries a different
  // nonce and is refused.
  if (*nonce != id_token->nonce) return Fail("nonce did not match", "nonce did not match");
  return id_token;
}

}  // namespace handlers
