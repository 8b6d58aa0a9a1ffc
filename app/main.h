// The server's entry: start, serve until SIGINT, shut down gracefully.
#ifndef LANYARD_APP_MAIN_H_
#define LANYARD_APP_MAIN_H_

#include "app/sign_in_limit.h"
#include "pkg/audit/audit.h"
#include "pkg/constants/constants.h"
#include "pkg/handlers/enrollment_tokens.h"
#include "pkg/httpd/router.h"

#include <expected>
#include <string>

namespace app {

// The router with every route of the server, each at the path its setting
// names, the sign-in routes within `sign_in`, the token and registration
// routes recording to `trail`; the enrollment routes guard
// the profile with `enrollment_tokens` when it is not null (see
// handlers::Profile). An error names a route setting that the router refuses.
std::expected<httpd::Router, std::string> NewRouter(const SignInLimit& sign_in,
                                                    handlers::EnrollmentTokens* enrollment_tokens,
                                                    const audit::Trail& trail);

// Starts the server with the sign-in settings `sign_in` and returns only
// after a graceful shutdown; every other end stops the process.
void run(const constants::SignInSettings& sign_in);

}  // namespace app

#endif  // LANYARD_APP_MAIN_H_
