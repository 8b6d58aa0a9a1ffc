// The server's entry: start, serve until SIGINT, shut down gracefully.
#ifndef LANYARD_APP_MAIN_H_
#define LANYARD_APP_MAIN_H_

#include "app/sign_in_limit.h"
#include "pkg/audit/audit.h"
#include "pkg/handlers/enrollment_tokens.h"
#include "pkg/httpd/router.h"
#include "pkg/settings/load.h"

#include <expected>
#include <string>

namespace app {

// The router with every route of the server, each at its path in `at`: the
// sign-in routes within `sign_in`, the token and registration routes
// recording to `trail`, the enrollment routes guarding the profile with
// `enrollment_tokens` when it is not null (see handlers::Profile). An error
// names a route setting that the router refuses.
std::expected<httpd::Router, std::string> NewRouter(const settings::Endpoints& at, const SignInLimit& sign_in,
                                                    handlers::EnrollmentTokens* enrollment_tokens,
                                                    const audit::Trail& trail);

// Loads the settings from `environment`, builds the services, serves until
// SIGINT and shuts down gracefully. Returns the exit status: 0 after a
// graceful shutdown, or that of a refused start (its line logged); a failure
// once serving ends the process with status 1.
int Run(const settings::Environment& environment);

}  // namespace app

#endif  // LANYARD_APP_MAIN_H_
