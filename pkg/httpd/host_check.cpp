/*
 * Splits the Host value into name and port, refuses a wrong or malformed port, then compares the
 * name with what the listener may be called.
 */
#include "pkg/httpd/host_check.h"

#include "pkg/httpd/listen_address.h"

#include <boost/beast/core/string.hpp>

#include <charconv>

namespace httpd {
namespace asio = boost::asio;

bool HostNamesListener(std::string_view host, std::string_view listen_host, const asio::ip::tcp::endpoint& local) {
  if (host.empty()) return true;
  // The name ends at the port's colon; an IPv6 literal's colons are inside
  // its brackets.
  const std::size_t name_end = host.front() == '[' ? host.find(']') + 1 : host.rfind(':');
  // A missing "]" gives npos, and npos + 1 wraps to 0. A name without a colon leaves name_end at
  // npos, which the min below cuts to the whole length.
  if (name_end == 0) return false;  // "[" without "]"
  const std::string_view name = host.substr(0, std::min(name_end, host.size()));
  const std::string_view rest = host.substr(name.size());
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end test refuses trailing characters, as in "80x", where parsing stops after 80.
    if (rest.front() != ':' || digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port != local.port()) {
      return false;
    }
  }

  const asio::ip::address address = Unmapped(local.address());
  if (!listen_host.empty() && boost::beast::iequals(name, listen_host)) return true;
  if (boost::beast::iequals(name, "localhost")) return address.is_loopback();
  boost::system::error_code ec;
  const asio::ip::address named =
      name.starts_with('[') ? asio::ip::address(asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec))
                            : asio::ip::address(asio::ip::make_address_v4(name, ec));
  // Another DNS name fails to parse as an address, so it ends here as false.
  return !ec && named == address;
}

}  // namespace httpd
