// The enrollment endpoints of Apple's automated device enrollment.
//
// Profile: a POST whose body holds "MDM_CAN_REQUEST_PSSO_CONFIG" gets 403
// with the PSSO-required document (where to sign in and fetch the
// configuration profile and app); any other POST gets the enrollment profile
// fetched from the MDM profile URL. The first kMaxProfileBody bytes of the body
// count: its route hands over no more (RouteOptions::truncate_body), and a
// longer body is logged as "error reading body" and handled with what was
// read.
// An MDM answer with a status other than 2xx is relayed with its own status,
// body and content type, never as an enrollment profile.
//
// Auth hands the provider's code to the device's enrollment client with a
// 308 to the "apple-remotemanagement-user-login" scheme. ProviderLogin
// starts a sign-in at the upstream provider.
//
// Handed a token store (LANYARD_ENROLLMENT_SIGN_IN), the two guard the
// enrollment profile: Auth verifies the provider's callback (state, code
// exchange, ID token, nonce; 401 when it fails) and hands the device a fresh
// access token of the store in place of the code; Profile relays the MDM's
// enrollment profile only to a request with "Authorization: Bearer <token>"
// of a token that the store still keeps, and spends it (401 with
// "WWW-Authenticate: Bearer" otherwise). The PSSO-required document, which
// holds no secret, needs no token. Without a store (nullptr) anyone gets the
// profile and Auth passes any code on unchecked.
#ifndef LANYARD_PKG_HANDLERS_MDM_H_
#define LANYARD_PKG_HANDLERS_MDM_H_

#include "pkg/handlers/enrollment_tokens.h"
#include "pkg/handlers/sign_in.h"
#include "pkg/httpd/router.h"
#include "pkg/settings/settings.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace handlers {

inline constexpr std::size_t kMaxProfileBody = 1 << 20;

// The PSSO-required document for `enrollment` at `issuer`, compact, members
// in byte order.
std::string PSSORequiredDocument(const settings::Enrollment& enrollment, std::string_view issuer);

// `tokens`, when not null, and `sign_in` must outlive the handlers.
httpd::Handler Profile(const settings::Enrollment& enrollment, std::string_view issuer, EnrollmentTokens* tokens);
httpd::Handler Auth(const SignInClient& sign_in, EnrollmentTokens* tokens);
httpd::Handler ProviderLogin(const SignInClient& sign_in);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_MDM_H_
