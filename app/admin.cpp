#include "app/admin.h"

#include "pkg/metrics/text.h"

#include <boost/asio/ip/address.hpp>


namespace app {
namespace {

namespace http = boost::beast::http;

// Answers GET and HEAD with `answer`, other methods with 405.
httpd::Handler ReadOnly(std::function<void(httpd::ResponseWriter&)> answer) {
  return [answer = std::move(answer)](httpd::ResponseWriter& w, const httpd::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().set(http::field::allow, "GET, HEAD");
      return httpd::Error(w, "method not allowed", http::status::method_not_allowed);
    }
    w.Header().set(http::field::cache_control, "no-store");
    answer(w);
  };
}

}  // namespace

bool OnLoopback(std::string_view admin_address) {
  std::string_view host = admin_address.substr(0, admin_address.rfind(':'));
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

httpd::Router AdminRouter(std::function<std::string_view()> unhealthy, const metrics::Registry& registry) {
  // Both answer from memory (the nonce count lists a directory once), so
  // they run on the listener's I/O threads.
  const httpd::RouteOptions kNeverWaits{.may_wait = false};
  httpd::Router router;
  // Both patterns are fixed and clean, so the router takes them.
  (void)router.Handle("/healthz", ReadOnly([unhealthy = std::move(unhealthy)](httpd::ResponseWriter& w) {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    const std::string_view why = unhealthy();
    if (why.empty()) return w.Write("ok\n");
    w.WriteHeader(http::status::service_unavailable);
    w.Write(std::string(why) + "\n");
  }), kNeverWaits);
  (void)router.Handle("/metrics", ReadOnly([&registry](httpd::ResponseWriter& w) {
    w.Header().set(http::field::content_type, metrics::kTextContentType);
    w.Write(registry.Text());
  }), kNeverWaits);
  return router;
}

}  // namespace app
