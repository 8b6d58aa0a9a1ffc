// The sign-in at the upstream OpenID Connect provider that guards device
// registration and enrollment: the client set up at start, the start of a
// sign-in (state and nonce cookies, redirect to the provider) and the check
// of the provider's callback.
//
// The server keeps no record of a sign-in in progress: the state and the
// nonce travel in the browser's cookies and come back with the callback.
#ifndef LANYARD_PKG_HANDLERS_SIGN_IN_H_
#define LANYARD_PKG_HANDLERS_SIGN_IN_H_

#include "pkg/httpd/request.h"
#include "pkg/httpd/response_writer.h"
#include "pkg/oidc/id_token.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace handlers {

// Discovery at OIDCISSUER, then the OAuth 2.0 client (ClientID,
// ClientSecret, RedirectURI, Scope) and the ID-token verifier. Called once at
// start, before any request; the error names what failed.
std::expected<void, std::string> SetUpSignIn();

// `nByte` bytes of OpenSSL's random source as unpadded base64url.
std::expected<std::string, std::string> randString(std::size_t nByte);

// Adds the cookie `name`=`value` with Max-Age=3600, HttpOnly and
// SameSite=Lax, and Secure when `r` came over TLS.
void setCallbackCookie(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name,
                       std::string_view value);

// Answers `r`: fresh "state" and "nonce" cookies and a 302 to the provider's
// authorization URL for them. When no random values can be drawn: 500.
void startSignIn(httpd::ResponseWriter& w, const httpd::Request& r);

// Checks the provider's callback `r`: the "state" cookie against the query's
// "state", the code exchange, the ID token, and the "nonce" cookie against
// the token's nonce. Logs each step; writes nothing to `w`. Gives the
// verified ID token: its issuer ("iss") and subject ("sub") say who signed in.
std::expected<oidc::IDToken, std::string> verifyToken(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_SIGN_IN_H_
