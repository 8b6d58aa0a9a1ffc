// The sign-in at the upstream OpenID Connect provider that guards device
// registration and enrollment: the client set up at start, the start of a
// sign-in (state, nonce and PKCE cookies, redirect to the provider) and the
// check of the provider's callback.
//
// The server keeps no record of a sign-in in progress: the state, the nonce
// and the PKCE code verifier travel in the browser's cookies and come back
// with the callback. The verifier is a cookie of its own rather than a
// server-side entry under the state, so that no stranger can fill or flush
// such a table by starting sign-ins, and it never appears in a URL.
#ifndef LANYARD_PKG_HANDLERS_SIGN_IN_H_
#define LANYARD_PKG_HANDLERS_SIGN_IN_H_

#include "pkg/httpd/request.h"
#include "pkg/httpd/response_writer.h"
#include "pkg/oidc/id_token.h"
#include "pkg/oidc/oauth2.h"
#include "pkg/settings/settings.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace handlers {

// `nByte` bytes of OpenSSL's random source as unpadded base64url.
std::expected<std::string, std::string> RandomString(std::size_t nByte);

// Adds the cookie `name`=`value` with Max-Age=3600, HttpOnly and
// SameSite=Lax, and Secure when `r` came over TLS.
void SetCallbackCookie(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name,
                       std::string_view value);

// The OAuth 2.0 client at the provider and the verifier of its ID tokens.
// Read-only once made (the verifier's key set locks for itself), so one
// client serves every thread.
class SignInClient {
 public:
  // Discovery at the provider of `sign_in`, then the client (its client id,
  // secret, redirect URI and scope; its token endpoint authentication as
  // set, or from the discovery document when not) and the ID-token
  // verifier. The error names what failed.
  static std::expected<std::unique_ptr<const SignInClient>, std::string> SetUp(const settings::SignIn& sign_in);

  SignInClient(oidc::ClientConfig config, oidc::Verifier verifier)
      : config_(std::move(config)), verifier_(std::move(verifier)) {}

  // Answers `r`: fresh "state", "nonce" and "pkce" (the PKCE code verifier)
  // cookies and a 302 to the provider's authorization URL for them, which
  // carries the verifier's S256 challenge. When no random values can be
  // drawn: 500.
  void Start(httpd::ResponseWriter& w, const httpd::Request& r) const;

  // Checks the provider's callback `r`: the "state" cookie (present, not
  // empty) against the query's "state", the "nonce" and "pkce" cookies
  // present and not empty, the code exchange with the verifier, the ID
  // token, and the "nonce" cookie against the token's nonce. Nothing goes to
  // the provider unless the cookies pass. Logs each step. Whatever the
  // outcome, adds to `w` the Set-Cookie fields that clear the three cookies
  // (Max-Age=0), and nothing else. Gives the verified ID token: who signed
  // in, and where.
  std::expected<oidc::IDToken, std::string> Verify(httpd::ResponseWriter& w, const httpd::Request& r) const;

 private:
  oidc::OAuth2Client config_;
  oidc::Verifier verifier_;
};

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_SIGN_IN_H_
