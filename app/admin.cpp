#include "app/admin.h"

#include "pkg/metrics/text.h"

#include <boost/asio/ip/address.hpp>

#include <netdb.h>

#include <charconv>
#include <optional>

namespace app {
namespace {

namespace http = boost::beast::http;

// The port after the last colon: digits, or a service name for the public
// address (which the listener also resolves).
std::optional<unsigned> Port(std::string_view address, bool allow_service_name) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = address.substr(colon + 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error == std::errc() && end == port.data() + port.size() && !port.empty()) {
    if (number > 65535) return std::nullopt;
    return number;
  }
  if (!allow_service_name || port.empty()) return std::nullopt;
  const servent* service = ::getservbyname(std::string(port).c_str(), "tcp");
  if (service == nullptr) return std::nullopt;
  return ntohs(static_cast<std::uint16_t>(service->s_port));
}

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

std::expected<void, std::string> CheckAdminAddress(std::string_view admin_address, std::string_view public_address,
                                                   bool use_tls) {
  const std::optional<unsigned> admin_port = Port(admin_address, /*allow_service_name=*/false);
  if (!admin_port) {
    return std::unexpected("\"" + std::string(admin_address) + "\" is not host:port with a port from 0 to 65535");
  }
  const std::optional<unsigned> public_port =
      public_address.empty() ? (use_tls ? 443u : 80u) : Port(public_address, /*allow_service_name=*/true);
  if (*admin_port != 0 && public_port == admin_port) {
    return std::unexpected("port " + std::to_string(*admin_port) + " is the public listener's");
  }
  return {};
}

bool OnLoopback(std::string_view admin_address) {
  std::string_view host = admin_address.substr(0, admin_address.rfind(':'));
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

httpd::Router AdminRouter(std::function<bool()> serving, const metrics::Registry& registry) {
  // Both answer from memory (the nonce count lists a directory once), so
  // they run on the listener's I/O threads.
  const httpd::RouteOptions kNeverWaits{.may_wait = false};
  httpd::Router router;
  // Both patterns are fixed and clean, so the router takes them.
  (void)router.Handle("/healthz", ReadOnly([serving = std::move(serving)](httpd::ResponseWriter& w) {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    if (serving()) return w.Write("ok\n");
    w.WriteHeader(http::status::service_unavailable);
    w.Write("shutting down\n");
  }), kNeverWaits);
  (void)router.Handle("/metrics", ReadOnly([&registry](httpd::ResponseWriter& w) {
    w.Header().set(http::field::content_type, metrics::kTextContentType);
    w.Write(registry.Text());
  }), kNeverWaits);
  return router;
}

}  // namespace app
