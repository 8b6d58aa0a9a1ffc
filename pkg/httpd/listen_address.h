// The listen address: "host:port" to a listening socket.
#ifndef LANYARD_PKG_HTTPD_LISTEN_ADDRESS_H_
#define LANYARD_PKG_HTTPD_LISTEN_ADDRESS_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace httpd {

// Listens on `address` ("host:port"; an empty host means all interfaces, in
// both address families where the system has IPv6; an empty port any free
// port) with a socket that runs on `executor`. Errors read
// "listen tcp <address>: <reason>", for example
// "listen tcp :80: bind: permission denied".
std::expected<boost::asio::ip::tcp::acceptor, std::string> Listen(const boost::asio::any_io_executor& executor,
                                                                 const std::string& address);

// `address` with an IPv4 address that an IPv6 socket shows mapped
// ("::ffff:192.0.2.7") as the IPv4 address it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_LISTEN_ADDRESS_H_
