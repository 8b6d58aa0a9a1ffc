/*
 * Gives the sign-in routes handler threads of their own and puts a rate limit per client in front
 * of their callbacks.
 */
#include "app/sign_in_limit.h"

#include "pkg/base/print.h"

#include <string>

namespace app {

namespace http = boost::beast::http;

// The limiter is given a rate per second: 30 a minute becomes 0.5. The cast comes before the
// division, as integer division would make 0 of anything below 60.
SignInLimit::SignInLimit(std::size_t threads, std::size_t per_minute, std::size_t burst)
    : threads_(std::make_shared<httpd::HandlerThreads>(threads)),
      callbacks_(std::make_shared<ratelimit::ClientRateLimit>(static_cast<double>(per_minute) / 60,
                                                              static_cast<double>(burst))) {}

httpd::RouteOptions SignInLimit::Options(httpd::RouteOptions options) const {
  options.threads = threads_;
  return options;
}

httpd::Handler SignInLimit::Callbacks(httpd::Handler handler, bool (*is_callback)(const httpd::Request&)) const {
  // Copies the shared_ptr, so the wrapped routes draw on one allowance per client, and the limit
  // lives as long as any handler.
  return [limit = callbacks_, handler = std::move(handler), is_callback](httpd::ResponseWriter& w,
                                                                         const httpd::Request& r) {
    // Requests that are no callback take nothing from the allowance.
    if (is_callback == nullptr || is_callback(r)) {
      if (auto allowed = limit->Take(r.remote_addr, ratelimit::Clock::now()); !allowed) {
        base::Println("too many sign-in callbacks from " + ratelimit::ClientKey(r.remote_addr));
        httpd::Error(w, "Too Many Requests", http::status::too_many_requests);
        w.Header().set(http::field::retry_after, std::to_string(allowed.error().count()));
        return;
      }
    }
    handler(w, r);
  };
}

bool HasCode(const httpd::Request& r) {
  auto query = httpd::ParseQuery(r.raw_query);
  // A query that doesn't parse gives false too.
  return query && !httpd::FormValue(*query, "code").empty();
}

}  // namespace app
