#include "app/services.h"

#include "app/build.h"
#include "pkg/backend/backend.h"
#include "pkg/base/print.h"
#include "pkg/handlers/mdm.h"
#include "pkg/handlers/nonce.h"
#include "pkg/handlers/register.h"
#include "pkg/handlers/token.h"
#include "pkg/httpd/logger.h"

#include <string>
#include <variant>
#include <vector>

namespace app {
namespace {

// Every start-up refusal ends the process with this status, but for records
// that can't be opened (a database unreachable, or of a newer schema): 1, so
// that the service manager tries again once the database is there.
constexpr int kRefused = 255;
constexpr int kStoreRefused = 1;

// A Mac's token request is a few KiB.
constexpr std::size_t kTokenBodyLimit = 64 << 10;

// Answered at once from memory or a small local file.
const httpd::RouteOptions kNeverWaits{.may_wait = false};

struct Route {
  const char* variable;
  const std::string& pattern;
  std::variant<httpd::Handler, httpd::LaterHandler> handler;
  httpd::RouteOptions options;
};

std::vector<Route> Routes(const settings::Settings& s, Services& services) {
  const settings::Endpoints& at = s.endpoints;
  const SignInLimit& limit = *services.sign_in_limit;
  const handlers::SignInClient& sign_in = *services.sign_in;
  handlers::EnrollmentTokens* enrollment_tokens = services.enrollment_tokens ? &*services.enrollment_tokens : nullptr;
  store::RecordStore& records = *services.backend.records;
  return {
      {"PSSO_ENDPOINTJWKS", at.jwks, handlers::WellKnownJWKS(*services.documents), kNeverWaits},
      {"PSSO_ENDPOINTAPPLESITEASSOC", at.apple_site_association, handlers::WellKnownAASA(*services.documents),
       kNeverWaits},
      // Records in a database are a peer that may be slow or gone: the
      // answer comes once the store has issued the nonce, no thread waiting.
      {"PSSO_ENDPOINTNONCE", at.nonce, handlers::Nonce(records, s.nonces), {}},
      // A callback waits for the provider's code exchange and key set.
      {"PSSO_ENDPOINTREGISTER", at.registration,
       limit.Callbacks(handlers::Register(records, sign_in, services.trail), HasCode),
       limit.Options({.waits_for = HasCode})},
      // A login waits for the directory check; with records in a database,
      // every request but those answered from records held in memory.
      {"PSSO_ENDPOINTTOKEN", at.token,
       services.token->Handler(),
       {.waits_for = [&token = *services.token](const httpd::Request& r) { return token.WaitsFor(r); },
        .max_body = kTokenBodyLimit}},
      // Waits for the MDM server; reads no more of an enrollment request than counts.
      {"PSSO_ENDPOINTPROFILE", at.profile, handlers::Profile(s.enrollment, s.issuer, enrollment_tokens),
       limit.Options({.max_body = handlers::kMaxProfileBody, .truncate_body = true})},
      // A callback, which may wait on the provider (with the enrollment sign-in).
      {"PSSO_ENDPOINTAUTH", at.auth, limit.Callbacks(handlers::Auth(sign_in, enrollment_tokens)), limit.Options()},
      {"PSSO_ENDPOINTPROVIDERLOGIN", at.provider_login, handlers::ProviderLogin(sign_in), kNeverWaits},
  };
}

// The audit log at `path`, or none when it is empty.
std::expected<audit::Trail, std::string> OpenAuditLog(const std::string& path) {
  if (path.empty()) return audit::Trail();
  auto log = audit::Log::Open(path);
  if (!log) return std::unexpected("LANYARD_AUDIT_LOG: " + log.error());
  return audit::Trail(std::move(*log), [](std::string_view failure) { httpd::Log(failure); });
}

handlers::TokenOptions TokenOptionsOf(const settings::Settings& s, store::SigningKeys* encryption_keys) {
  return {.nonce_check = s.nonces.check,
          .clock_skew = s.clock_skew,
          .refresh_lifetime = s.refresh.lifetime,
          .refresh_family_lifetime = s.refresh.family_lifetime,
          .encrypted = {.keys = encryption_keys,
                        .apv_prefix = s.encrypted_password.apv_prefix,
                        .audience = s.encrypted_password.audience,
                        .clock_skew = s.clock_skew},
          .groups_from_directory = !s.directory.groups_attribute.empty()};
}

}  // namespace

std::expected<std::unique_ptr<Services>, int> BuildServices(const settings::Settings& s) {
  auto services = std::make_unique<Services>();
  auto sign_in = handlers::SignInClient::SetUp(s.sign_in);
  if (!sign_in) {
    httpd::Log(sign_in.error());
    return std::unexpected(kRefused);
  }
  services->sign_in = std::move(*sign_in);

  base::Println("Version: " + std::string(build::Build));
  base::Println("Running local...");
  backend::Where where = backend::WhereOf(s);
  where.report = [](std::string_view line) { httpd::Log(line); };
  where.keep_records = true;
  auto opened = backend::Open(where);
  if (!opened) {
    // The database's text with its password masked, and what failed.
    httpd::Log("Store refused: " + opened.error().text);
    return std::unexpected(kStoreRefused);
  }
  services->backend = *std::move(opened);
  store::SigningKeys* encryption_keys =
      s.encrypted_password.on ? services->backend.encryption_keys.get() : nullptr;
  services->documents = handlers::BuildDocuments(*services->backend.signing_keys, encryption_keys);
  if (!services->documents) return std::unexpected(kRefused);
  // Only the server needs an issuer, once its key exists.
  if (s.issuer.empty()) {
    httpd::Log(
        "Issuer is not defined! Set environment variable PSSO_ISSUER that matches your issuer in the PSSO "
        "extension");
    return std::unexpected(kRefused);
  }

  services->sign_in_limit = std::make_unique<SignInLimit>(s.sign_in.threads, s.sign_in.rate, s.sign_in.burst);
  if (s.enrollment.sign_in) services->enrollment_tokens.emplace();
  services->directory = std::make_unique<ldap::LdapChecker>(ldap::Directory{.uri = s.directory.uri,
                                                                            .key = s.directory.tls_key,
                                                                            .cert = s.directory.tls_cert,
                                                                            .identity = s.directory.tls_identity,
                                                                            .slots = s.directory.checks,
                                                                            .groups_attribute = s.directory.groups_attribute},
                                                            services->directory_checks);
  services->token = std::make_unique<handlers::TokenEndpoint>(
      s.issuer, *services->backend.records, *services->backend.signing_keys, *services->directory, services->trail,
      services->logins, TokenOptionsOf(s, encryption_keys));
  std::vector<std::string> patterns;
  for (Route& route : Routes(s, *services)) {
    auto ok = std::visit(
        [&](auto& handler) { return services->router.Handle(route.pattern, std::move(handler), route.options); },
        route.handler);
    if (!ok) {
      httpd::Log("Route refused: " + std::string(route.variable) + ": " + ok.error());
      return std::unexpected(kRefused);
    }
    patterns.push_back(route.pattern);
  }
  auto trail = OpenAuditLog(s.admin.audit_log);
  if (!trail) {
    httpd::Log(trail.error());
    return std::unexpected(kRefused);
  }
  services->trail = std::move(*trail);
  services->server_metrics = std::make_unique<ServerMetrics>(patterns);
  return services;
}

}  // namespace app
