#include "app/main.h"

#include "app/admin.h"
#include "app/build.h"
#include "app/limits.h"
#include "app/server_metrics.h"
#include "app/sign_in_limit.h"
#include "pkg/audit/audit.h"
#include "pkg/file/store.h"
#include "pkg/handlers/mdm.h"
#include "pkg/handlers/nonce.h"
#include "pkg/handlers/register.h"
#include "pkg/handlers/sign_in.h"
#include "pkg/handlers/token.h"
#include "pkg/handlers/well_known.h"
#include "pkg/httpd/logger.h"
#include "pkg/httpd/server.h"
#include "pkg/base/clock.h"
#include "pkg/base/print.h"
#include "pkg/settings/load.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 30s;
constexpr auto kAdminShutdownTimeout = 5s;
// Probes and scrapes need few connections; the rest of the descriptors are
// the public listener's.
constexpr std::size_t kAdminConnections = 32;
// A probe or scrape is a small request and a small answer: a connection that
// sends, reads or idles for longer than this is closed, and at the
// connection limit the oldest idle one makes room, so that connections held
// open do not keep a probe out.
constexpr auto kAdminTimeout = 5s;
// A Mac's token request is a few KiB.
constexpr std::size_t kTokenBodyLimit = 64 << 10;

struct Route {
  const char* variable;
  const std::string& pattern;
  httpd::Handler handler;
  httpd::RouteOptions options;
};

// Answered at once from memory or a small local file.
const httpd::RouteOptions kNeverWaits{.may_wait = false};

const auto kProcessStart = std::chrono::system_clock::now();

std::vector<Route> Routes(const settings::Endpoints& at, const SignInLimit& sign_in,
                          handlers::EnrollmentTokens* enrollment_tokens, const audit::Trail& trail) {
  return {
      {"PSSO_ENDPOINTJWKS", at.jwks, handlers::WellKnownJWKS(), kNeverWaits},
      {"PSSO_ENDPOINTAPPLESITEASSOC", at.apple_site_association, handlers::WellKnownAASA(), kNeverWaits},
      {"PSSO_ENDPOINTNONCE", at.nonce, handlers::Nonce(), kNeverWaits},
      // A callback waits for the provider's code exchange and key set.
      {"PSSO_ENDPOINTREGISTER", at.registration, sign_in.Callbacks(handlers::Register(trail), HasCode),
       sign_in.Options({.waits_for = HasCode})},
      // A login waits for the directory check.
      {"PSSO_ENDPOINTTOKEN", at.token, handlers::Token(trail),
       {.waits_for = handlers::TokenWaitsFor, .max_body = kTokenBodyLimit}},
      // Waits for the MDM server; reads no more of an enrollment request than counts.
      {"PSSO_ENDPOINTPROFILE", at.profile, handlers::Profile(enrollment_tokens),
       sign_in.Options({.max_body = handlers::kMaxProfileBody, .truncate_body = true})},
      // A callback, which may wait on the provider (with the enrollment sign-in).
      {"PSSO_ENDPOINTAUTH", at.auth, sign_in.Callbacks(handlers::Auth(enrollment_tokens)),
       sign_in.Options()},
      {"PSSO_ENDPOINTPROVIDERLOGIN", at.provider_login, handlers::ProviderLogin(), kNeverWaits},
  };
}

std::vector<std::string> RoutePatterns(const settings::Endpoints& at, const SignInLimit& sign_in) {
  std::vector<std::string> patterns;
  const audit::Trail nowhere;
  for (const Route& route : Routes(at, sign_in, nullptr, nowhere)) patterns.push_back(route.pattern);
  return patterns;
}

// The audit log at `path`, or none when it is empty.
std::expected<audit::Trail, std::string> OpenAuditLog(const std::string& path) {
  if (path.empty()) return audit::Trail();
  auto log = audit::Log::Open(path);
  if (!log) return std::unexpected("LANYARD_AUDIT_LOG: " + log.error());
  return audit::Trail(std::move(*log), [](std::string_view failure) { httpd::Log(failure); });
}

// Nothing reads nonce records back, so unanswered requests would fill the
// disk: deletes expired nonce records every `interval` until stopped.
void SweepNonces(std::stop_token stop, std::chrono::seconds interval) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The wait ends with the predicate's value: false when the interval passed,
  // true once a stop is requested.
  while (!wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) {
    file::Store::Records().DeleteExpiredNonces(base::Now());
  }
}

// Writes "<port>\n" to `path`, when it names a file, so that whoever started
// the server learns the port it bound.
std::expected<void, std::string> TellPort(const std::string& path, unsigned short port) {
  if (path.empty()) return {};
  const std::string text = std::to_string(port) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written) return std::unexpected("write port file " + path + ": " + std::strerror(error));
  return {};
}

}  // namespace

std::expected<httpd::Router, std::string> NewRouter(const settings::Endpoints& at, const SignInLimit& sign_in,
                                                    handlers::EnrollmentTokens* enrollment_tokens,
                                                    const audit::Trail& trail) {
  httpd::Router router;
  for (const Route& route : Routes(at, sign_in, enrollment_tokens, trail)) {
    if (auto ok = router.Handle(route.pattern, route.handler, route.options); !ok) {
      return std::unexpected(std::string(route.variable) + ": " + ok.error());
    }
  }
  return router;
}

int Run(const settings::Environment& environment) {
  auto loaded = settings::Load(environment);
  if (!loaded) {
    httpd::Log(loaded.error().line);
    return loaded.error().status;
  }
  const settings::Settings& s = *loaded;
  if (auto ready = handlers::SetUpSignIn(s.sign_in); !ready) {
    httpd::Log(ready.error());
    return 255;
  }
  base::Println("Version: " + std::string(build::Build));
  base::Println("Running local...");
  handlers::CheckWellKnowns();
  // Only the server needs an issuer, once its key exists.
  if (s.issuer.empty()) {
    httpd::Log(
        "Issuer is not defined! Set environment variable PSSO_ISSUER that matches your issuer in the PSSO "
        "extension");
    return 255;
  }

  const Limits limits = EffectiveLimits(RaiseDescriptorLimit(), s.listener);
  const SignInLimit sign_in(s.sign_in.threads, s.sign_in.rate, s.sign_in.burst);
  // Outlives the server, whose routes use it.
  std::optional<handlers::EnrollmentTokens> enrollment_tokens;
  if (s.enrollment.sign_in) enrollment_tokens.emplace();
  // Opened once the routes are in place; they record to it.
  audit::Trail trail;
  auto router = NewRouter(s.endpoints, sign_in, enrollment_tokens ? &*enrollment_tokens : nullptr, trail);
  if (!router) {
    httpd::Log("Route refused: " + router.error());
    return 255;
  }
  auto opened = OpenAuditLog(s.admin.audit_log);
  if (!opened) {
    httpd::Log(opened.error());
    return 255;
  }
  trail = std::move(*opened);

  const bool admin_on = !s.admin.address.empty();
  // Observed only for the admin listener, so that without it requests cost
  // nothing more.
  ServerMetrics server_metrics(RoutePatterns(s.endpoints, sign_in));
  httpd::Server server(httpd::ServerConfig{
      .address = s.listener.address,
      .use_tls = s.listener.use_tls,
      .certificate_chain_path = s.listener.certificate_chain_path,
      .private_key_path = s.listener.private_key_path,
      .router = std::move(*router),
      .max_connections = limits.max_connections,
      .max_connections_per_client = limits.max_connections_per_client,
      .handler_threads = s.listener.handler_threads,
      .listening = [&s](unsigned short port) { return TellPort(s.listener.port_file, port); },
      .timeouts = {},  // the defaults
      .observer = admin_on ? &server_metrics : nullptr,
  });

  std::atomic<bool> shutting_down{false};
  metrics::Registry registry;
  std::optional<httpd::Server> admin;
  if (admin_on) {
    server_metrics.Register(registry, kProcessStart);
    admin.emplace(httpd::ServerConfig{
        .address = s.admin.address,
        .use_tls = false,
        .certificate_chain_path = {},
        .private_key_path = {},
        .router = AdminRouter([&] { return server.Serving() && !shutting_down; }, registry),
        .max_connections = kAdminConnections,
        .max_connections_per_client = kAdminConnections,
        .handler_threads = 1,
        .close_idle_when_full = true,
        .refuse_other_hosts = true,
        .listening = [&s](unsigned short port) -> std::expected<void, std::string> {
          const std::string& address = s.admin.address;
          httpd::Log("Admin listener is listening on " + address.substr(0, address.rfind(':') + 1) +
                     std::to_string(port));
          if (!OnLoopback(address)) {
            httpd::Log("Admin listener is reachable beyond loopback: /healthz and /metrics need no credentials; "
                       "keep LANYARD_ADMIN_ADDRESS on loopback or a management network");
          }
          return {};
        },
        .timeouts = {.handshake = kAdminTimeout, .read = kAdminTimeout, .write = kAdminTimeout,
                     .idle = kAdminTimeout},
        .observer = nullptr,
    });
  }

  // From here on SIGINT (and SIGHUP, which reopens the audit log, when there
  // is one) is taken by sigwait below; every thread started from now on
  // inherits the blocked mask. A second SIGINT stays pending, unseen.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  if (!s.admin.audit_log.empty()) sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httpd::Log("Server is starting on " + s.listener.address + "\n");
  std::thread serving([&server] {
    if (auto served = server.ListenAndServe(); !served) {
      httpd::Log("Server failed to start due to err: " + served.error());
      _exit(1);
    }
  });
  std::thread admin_serving;
  if (admin) {
    admin_serving = std::thread([&admin] {
      if (auto served = admin->ListenAndServe(); !served) {
        httpd::Log("Admin listener failed to start due to err: " + served.error());
        _exit(1);
      }
    });
  }
  std::jthread sweeper(SweepNonces, s.nonces.sweep_interval);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGINT) break;
    trail.Reopen();
  }

  shutting_down = true;
  httpd::Log("Server is shutting down due to interrupt\n");
  if (auto done = server.Shutdown(std::chrono::steady_clock::now() + kShutdownTimeout); !done) {
    httpd::Log("Server was unable to gracefully shutdown due to err: " + done.error());
    _exit(1);
  }
  serving.join();
  if (admin) {
    // A probe still being answered delays the exit by this much at most.
    if (admin->Shutdown(std::chrono::steady_clock::now() + kAdminShutdownTimeout)) {
      admin_serving.join();
    } else {
      admin_serving.detach();
    }
  }
  return 0;
}

}  // namespace app

int main() {
  // A peer that goes away shows as a failed write, never as the end of the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  return app::Run(settings::ProcessEnvironment());
}
