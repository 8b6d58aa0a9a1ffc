// The admin listener's routes and the checks of its address: never the
// public port, and a warning beyond loopback. It serves plain HTTP, meant for
// a loopback or management address:
//   /healthz  200 "ok" while the server serves, 503 with why not: "shutting
//             down" from the start of its shutdown, "records out of reach"
//             while the record store can't be reached
//   /metrics  every metric in the Prometheus text format
// Both answer GET and HEAD; other methods get 405.
#ifndef LANYARD_APP_ADMIN_H_
#define LANYARD_APP_ADMIN_H_

#include "pkg/httpd/router.h"
#include "pkg/metrics/registry.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace app {

// Whether `admin_address` (host:port, as the settings take it) listens
// on loopback only: "localhost" or a loopback IP literal. An empty host (all
// interfaces) and any other name are not.
bool OnLoopback(std::string_view admin_address);

// `unhealthy` says why the server can't take requests now, empty when it
// can; it runs on an I/O thread, so it must not wait. `registry` must outlive
// the router.
httpd::Router AdminRouter(std::function<std::string_view()> unhealthy, const metrics::Registry& registry);

}  // namespace app

#endif  // LANYARD_APP_ADMIN_H_
