// The public server's metrics, as its httpd::Observer, and the exposition of
// every metric of the process under its name in /metrics.
#ifndef LANYARD_APP_SERVER_METRICS_H_
#define LANYARD_APP_SERVER_METRICS_H_

#include "pkg/handlers/token.h"
#include "pkg/httpd/observer.h"
#include "pkg/ldap/ldap.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/registry.h"
#include "pkg/store/record_store.h"

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace app {

class ServerMetrics final : public httpd::Observer {
 public:
  // Requests are counted per route pattern, by exact path as the router
  // matches them; paths that no route names count under "other", so that
  // outside input never makes a label of its own.
  explicit ServerMetrics(std::span<const std::string> routes);

  // Adds this server's metrics and the process's others (the `logins`, the
  // `directory_checks`, the nonce records of `records`, start time) to
  // `registry`, which reads them for as long as it is used.
  void Register(metrics::Registry& registry, std::chrono::system_clock::time_point process_start,
                store::RecordStore& records, const handlers::LoginCounts& logins,
                const ldap::CheckMetrics& directory_checks) const;

  void ConnectionOpened() override { connections_.Add(1); }
  void ConnectionClosed() override { connections_.Add(-1); }
  void TLSHandshakeFailed() override { handshake_failures_.Increment(); }
  void RequestAnswered(std::string_view path, unsigned status, std::chrono::steady_clock::duration elapsed) override;

 private:
  struct Route {
    metrics::StatusCounter answers;
    metrics::Histogram latency = metrics::LatencyHistogram();
  };

  std::map<std::string, std::unique_ptr<Route>, std::less<>> routes_;  // fixed once built
  Route other_;
  metrics::Gauge connections_;
  metrics::Counter handshake_failures_;
};

}  // namespace app

#endif  // LANYARD_APP_SERVER_METRICS_H_
