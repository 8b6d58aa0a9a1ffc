// The enrollment endpoints of Apple's automated device enrollment.
//
// Profile: a POST whose body holds "MDM_CAN_REQUEST_PSSO_CONFIG" gets 403
// with the PSSO-required document (where to sign in and fetch the
// configuration profile and app); any other POST gets the enrollment profile
// fetched from MDMProfileURL. The first kMaxProfileBody bytes of the body
// count: its route hands over no more (RouteOptions::truncate_body), and a
// longer body is logged as "error reading body" and handled with what was
// read.
// An MDM answer with a status other than 2xx is relayed with its own status,
// body and content type, never as an enrollment profile.
//
// Auth hands the provider's code to the device's enrollment client with a
// 308 to the "apple-remotemanagement-user-login" scheme. ProviderLogin
// starts a sign-in at the upstream provider.
#ifndef LANYARD_PKG_HANDLERS_MDM_H_
#define LANYARD_PKG_HANDLERS_MDM_H_

#include "pkg/httpd/router.h"

#include <cstddef>
#include <string>

namespace handlers {

inline constexpr std::size_t kMaxProfileBody = 1 << 20;

// The PSSO-required document for the current settings, compact, members in
// byte order.
std::string PSSORequiredDocument();

httpd::Handler Profile();
httpd::Handler Auth();
httpd::Handler ProviderLogin();

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_MDM_H_
