// Whether a request's Host field names the listener that it reached, for a
// listener that answers only requests meant for it (ServerConfig::
// refuse_other_hosts): a page of a hostile DNS name that resolves to a
// private address (DNS rebinding) makes a browser send that name.
#ifndef LANYARD_PKG_HTTPD_HOST_CHECK_H_
#define LANYARD_PKG_HTTPD_HOST_CHECK_H_

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace httpd {

// True when `host` (the field's value) is empty, or names, with the port of
// `local` or with none: the address of `local` as an IP literal (IPv6 in
// brackets), `listen_host` (the host of the configured listen address, as
// written; empty for all interfaces) in any letter case, or "localhost" when
// `local` is a loopback address. (A browser names the port unless it is the
// scheme's default, so a name without one never comes from a page that
// reached another port.)
bool HostNamesListener(std::string_view host, std::string_view listen_host,
                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_HOST_CHECK_H_
