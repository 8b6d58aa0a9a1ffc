#include "pkg/httpd/listen_address.h"

#include "pkg/base/error_text.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

namespace httpd {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::expected<tcp::endpoint, std::string> Resolve(const asio::any_io_executor& executor, const std::string& address) {
  // Splits at the last colon: "[::1]:80" gives "[::1]" and "80". An IPv6 literal needs its
  // brackets and a port, or it would be cut inside.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 lets the system choose a free port.
  if (port.empty()) port = "0";
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  if (host.empty()) {
    tcp::acceptor probe(executor);
    // Finds out whether an IPv6 socket can be opened; if not, the wildcard is the IPv4 one. The
    // resolve below sets ec anew.
    probe.open(tcp::v6(), ec);
    const auto any = ec ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any());
    auto results = resolver.resolve(any.to_string(), port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
    if (ec || results.empty()) return std::unexpected("address " + address + ": " + base::LowerFirst(ec.message()));
    return results.begin()->endpoint();
  }
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::unexpected("lookup " + host + ": " + base::LowerFirst(ec.message()));
  // Takes the first result only, so a name with several addresses listens on one of them.
  return results.begin()->endpoint();
}

}  // namespace

std::expected<tcp::acceptor, std::string> Listen(const asio::any_io_executor& executor, const std::string& address) {
  auto endpoint = Resolve(executor, address);
  if (!endpoint) return std::unexpected("listen tcp " + address + ": " + endpoint.error());
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  auto fail = [&](std::string_view op) {
    return std::unexpected("listen tcp " + address + ": " + std::string(op) + ": " + base::LowerFirst(ec.message()));
  };
  if (acceptor.open(endpoint->protocol(), ec); ec) return fail("socket");
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // Lets the IPv6 wildcard socket accept IPv4 clients too; it has to be set before bind.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(*endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return acceptor;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace httpd
