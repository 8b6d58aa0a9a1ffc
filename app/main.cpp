#include "app/main.h"

#include "app/admin.h"
#include "app/limits.h"
#include "app/server_metrics.h"
#include "app/services.h"
#include "pkg/base/clock.h"
#include "pkg/httpd/logger.h"
#include "pkg/httpd/server.h"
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
#include <functional>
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
// A key rotation made by lanyard-admin, or through another server, reaches
// the published key set within this much.
constexpr std::chrono::seconds kKeySetRefresh{2};

// Runs `work` every `interval` until stopped.
void Every(std::stop_token stop, std::chrono::seconds interval, const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The wait ends with the predicate's value: false when the interval passed,
  // true once a stop is requested.
  while (!wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) work();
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

// Serves with `services` until SIGINT, then shuts down gracefully.
int Serve(const settings::Settings& s, Services& services, std::chrono::system_clock::time_point process_start) {
  const Limits limits = EffectiveLimits(RaiseDescriptorLimit(), s.listener);
  const bool admin_on = !s.admin.address.empty();
  // Observed only for the admin listener, so that without it requests cost
  // nothing more.
  ServerMetrics& server_metrics = *services.server_metrics;
  httpd::Server server(httpd::ServerConfig{
      .address = s.listener.address,
      .use_tls = s.listener.use_tls,
      .certificate_chain_path = s.listener.certificate_chain_path,
      .private_key_path = s.listener.private_key_path,
      .router = std::move(services.router),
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
    server_metrics.Register(registry, process_start, *services.backend.records, services.logins, services.directory_checks);
    admin.emplace(httpd::ServerConfig{
        .address = s.admin.address,
        .use_tls = false,
        .certificate_chain_path = {},
        .private_key_path = {},
        .router = AdminRouter(
            [&]() -> std::string_view {
              if (!server.Serving() || shutting_down) return "shutting down";
              if (!services.backend.records->Reachable()) return "records out of reach";
              return {};
            },
            registry),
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
  // Unanswered requests would fill the records: expired nonce records, and
  // refresh token records past keeping, are deleted every sweep interval.
  std::jthread sweeper(Every, s.nonces.sweep_interval, [&records = *services.backend.records] {
    records.DeleteExpiredNonces(base::Now());
    records.DeleteExpiredRefreshTokens(base::Now());
  });
  const store::SigningKeys* encryption_keys = s.encrypted_password.on ? services.backend.encryption_keys.get() : nullptr;
  std::jthread key_set(Every, kKeySetRefresh, [&services, encryption_keys] {
    services.documents->RefreshKeySet(*services.backend.signing_keys, encryption_keys);
  });

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGINT) break;
    services.trail.Reopen();
  }

  shutting_down = true;
  httpd::Log("Server is shutting down due to interrupt\n");
  if (s.listener.drain.count() > 0) {
    // A load balancer sees /healthz answer 503 and sends nothing new; the
    // clients it already sent here get their answers, each with the end of
    // its connection.
    server.Drain();
    std::this_thread::sleep_for(s.listener.drain);
  }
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

}  // namespace

int Run(const settings::Environment& environment) {
  const auto process_start = std::chrono::system_clock::now();
  auto loaded = settings::Load(environment);
  if (!loaded) {
    httpd::Log(loaded.error().line);
    return loaded.error().status;
  }
  auto services = BuildServices(*loaded);
  if (!services) return services.error();
  return Serve(*loaded, **services, process_start);
}

}  // namespace app

int main() {
  // A peer that goes away shows as a failed write, never as the end of the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  return app::Run(settings::ProcessEnvironment());
}
