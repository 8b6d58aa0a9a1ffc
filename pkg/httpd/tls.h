// The server's TLS policy: TLS 1.2 at least (1.3 offered); key exchange on
// P-256, P-384 or P-521 only, P-256 preferred; for TLS 1.2 five RSA suites in
// the server's order of preference; ALPN selects "http/1.1" and refuses a
// client that offers only other protocols.
#ifndef LANYARD_PKG_HTTPD_TLS_H_
#define LANYARD_PKG_HTTPD_TLS_H_

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

namespace httpd {

// A server context with the policy above and the certificate chain (leaf
// first) and private key read from the two PEM files.
std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> NewTLSContext(
    const std::string& certificate_chain_path, const std::string& private_key_path);

// Queues one TLS 1.3 session ticket on a connection whose handshake has
// completed; OpenSSL writes it ahead of whatever it writes or reads next, so
// the session calls it just before its first answer, and the client gets both
// in one send. A client spends a ticket on each resumption and gets a fresh
// one with it, so one per connection is enough. Nothing for TLS 1.2, whose
// ticket is part of the handshake.
void IssueSessionTicket(SSL* ssl);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_TLS_H_
