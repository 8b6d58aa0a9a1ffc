// Everything the server's routes use, built once at start from the settings
// and handed to each part that uses it: the one place where the server's
// services are made. Nothing here is a global; Run owns the value and keeps
// it until the servers have stopped.
#ifndef LANYARD_APP_SERVICES_H_
#define LANYARD_APP_SERVICES_H_

#include "app/server_metrics.h"
#include "app/sign_in_limit.h"
#include "pkg/audit/audit.h"
#include "pkg/backend/backend.h"
#include "pkg/handlers/enrollment_tokens.h"
#include "pkg/handlers/sign_in.h"
#include "pkg/handlers/well_known.h"
#include "pkg/handlers/token.h"
#include "pkg/httpd/router.h"
#include "pkg/ldap/ldap.h"
#include "pkg/settings/settings.h"
#include "pkg/store/record_store.h"
#include "pkg/store/signing_keys.h"

#include <expected>
#include <memory>
#include <optional>

namespace app {

struct Services {
  backend::Backend backend;
  std::unique_ptr<const handlers::SignInClient> sign_in;
  std::unique_ptr<handlers::Documents> documents;
  std::unique_ptr<SignInLimit> sign_in_limit;
  // Guards the enrollment profile when the enrollment sign-in is on.
  std::optional<handlers::EnrollmentTokens> enrollment_tokens;
  audit::Trail trail;
  ldap::CheckMetrics directory_checks;
  std::unique_ptr<ldap::LdapChecker> directory;
  handlers::LoginCounts logins;
  std::unique_ptr<handlers::TokenEndpoint> token;
  std::unique_ptr<ServerMetrics> server_metrics;
  httpd::Router router;
};

// Builds the services in the order that start-up prints its lines: the
// sign-in client (discovery at the provider), the version banner, the
// signing keys and documents, the routes, the audit log. A refusal is logged
// with its line and gives the exit status.
std::expected<std::unique_ptr<Services>, int> BuildServices(const settings::Settings& s);

}  // namespace app

#endif  // LANYARD_APP_SERVICES_H_
