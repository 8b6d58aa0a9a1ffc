// Reading the settings from the environment, once, at start.
#ifndef LANYARD_PKG_SETTINGS_LOAD_H_
#define LANYARD_PKG_SETTINGS_LOAD_H_

#include "pkg/settings/settings.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// The value of the variable `name`, or nothing when it is not set. A
// variable set to the empty text is set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment ProcessEnvironment();

// Why a value can't be used: the line to log, which names the variable, and
// the exit status the server stops with.
struct Refusal {
  std::string line;
  int status = 255;
};

// Every setting from `environment`, each variable absent taking the default
// written in settings.h (LANYARD_LDAP_URI: the build's). Each value is
// checked here, in this order, and the first that fails is refused:
//   LANYARD_OIDC_TOKEN_AUTH  a method name, or empty
//   LANYARD_LDAP_URI         ldaps://host[:port]
//   LANYARD_ENROLLMENT_SIGN_IN  "true" or empty
//   LANYARD_STORE            empty, a postgresql:// URI or key=value text
//   the counts               whole numbers from 1 up: LANYARD_MAX_CONNECTIONS,
//                            _MAX_CONNECTIONS_PER_CLIENT (empty: none),
//                            _HANDLER_THREADS, _SIGN_IN_THREADS, _SIGN_IN_RATE,
//                            _SIGN_IN_BURST, _DIRECTORY_CHECKS, _NONCE_RATE,
//                            _NONCE_BURST, _NONCE_RECORDS, _STORE_CONNECTIONS
//   LANYARD_NONCE_CHECK      "true" or "false"
//   seconds                  LANYARD_NONCE_SWEEP_SECONDS 1 to 86400,
//                            LANYARD_SHUTDOWN_DRAIN_SECONDS 0 to 300,
//                            LANYARD_REFRESH_SECONDS and
//                            LANYARD_REFRESH_FAMILY_SECONDS 1 to 315360000,
//                            LANYARD_CLOCK_SKEW_SECONDS 0 to 86400
//   LANYARD_ADMIN_ADDRESS    host:port, a port other than the public one
// Texts are taken as they are; what a text must name (a file, a path a route
// can take) is checked where it is used.
std::expected<Settings, Refusal> Load(const Environment& environment);

}  // namespace settings

#endif  // LANYARD_PKG_SETTINGS_LOAD_H_
