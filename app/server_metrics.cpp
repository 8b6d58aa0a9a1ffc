/*
 * Counts the answered requests per route and enters the process's metrics in the registry that
 * /metrics prints. The constructor fixes the set of routes, and RequestAnswered then only looks
 * one up and updates its counter and histogram, never the map itself. Register passes on live
 * objects, not their present values, so this object, the records, the login counts and the
 * directory checks must stay alive while the registry is read.
 */
#include "app/server_metrics.h"

#include "pkg/store/record_store.h"

namespace app {

ServerMetrics::ServerMetrics(std::span<const std::string> routes) {
  // A pattern given twice keeps its first entry, as emplace doesn't replace.
  for (const std::string& route : routes) routes_.emplace(route, std::make_unique<Route>());
}

void ServerMetrics::RequestAnswered(std::string_view path, unsigned status,
                                    std::chrono::steady_clock::duration elapsed) {
  // The map's std::less<> compares the string_view directly, so a lookup builds no std::string.
  const auto found = routes_.find(path);
  Route& route = found == routes_.end() ? other_ : *found->second;
  route.answers.Increment(status);
  // In seconds, as the metric's name says: 250 ms is observed as 0.25.
  route.latency.Observe(std::chrono::duration<double>(elapsed).count());
}

void ServerMetrics::Register(metrics::Registry& registry, std::chrono::system_clock::time_point process_start,
                             store::RecordStore& records, const handlers::LoginCounts& logins,
                             const ldap::CheckMetrics& directory_checks) const {
  // Calls `add` for each pattern and last for other_, so that both metrics by route carry the same
  // labels. One pass per metric adds all series of a name in a row.
  auto each_route = [&](auto add) {
    for (const auto& [pattern, route] : routes_) add(pattern, *route);
    add("other", other_);
  };
  each_route([&](const std::string& label, const Route& route) {
    registry.Add("lanyard_http_requests_total", "Requests answered, by route and HTTP status.", route.answers,
                 {{"route", label}});
  });
  each_route([&](const std::string& label, const Route& route) {
    registry.Add("lanyard_http_request_duration_seconds",
                 "Time from the end of reading a request to the end of writing its answer, by route.",
                 route.latency, {{"route", label}});
  });

  // The pairs hold references, so the registry is handed the counters in `logins` themselves; the
  // array is needed only during this call.
  const std::pair<const char*, const metrics::Counter&> results[] = {
      {"ok", logins.ok},
      {"wrong_password", logins.wrong_password},
      {"unknown_key", logins.unknown_key},
      {"bad_request", logins.bad_request},
      {"error", logins.error},
  };
  for (const auto& [result, counter] : results) {
    registry.Add("lanyard_logins_total", "Logins (version 1.0 token requests), by result.", counter,
                 {{"result", result}});
  }

  const std::pair<const char*, const metrics::Counter&> refreshes[] = {
      {"ok", logins.refreshes.ok},
      {"refused", logins.refreshes.refused},
      {"bad_request", logins.refreshes.bad_request},
      {"error", logins.refreshes.error},
  };
  for (const auto& [result, counter] : refreshes) {
    registry.Add("lanyard_refreshes_total", "Refreshes of a refresh token, by result.", counter, {{"result", result}});
  }

  const ldap::CheckMetrics& checks = directory_checks;
  registry.Add("lanyard_directory_check_duration_seconds", "Time the directory took to check a password.",
               checks.duration);
  registry.Add("lanyard_directory_checks_in_flight", "Password checks running now.", checks.in_flight);
  registry.Add("lanyard_directory_checks_waiting", "Password checks waiting for a free slot.", checks.waiting);
  // A callback, since the store keeps this count: a value taken here would stay at what it was on
  // start-up.
  registry.AddGauge("lanyard_nonce_records", "Nonce records on disk (expired ones are deleted every minute).",
                    [&records] { return static_cast<double>(records.NonceCount()); });
  registry.Add("lanyard_open_connections", "Client connections open now.", connections_);
  registry.Add("lanyard_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
               handshake_failures_);
  const double start = std::chrono::duration<double>(process_start.time_since_epoch()).count();
  // Captures `start` by value, as the local is gone once Register returns.
  registry.AddGauge("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
                    [start] { return start; });
}

}  // namespace app
