// One client connection: TLS handshake when the server speaks TLS, then
// requests read and answered one after another until either side closes,
// a time-out passes or the server shuts down.
#ifndef LANYARD_PKG_HTTPD_SESSION_H_
#define LANYARD_PKG_HTTPD_SESSION_H_

#include "pkg/httpd/connections.h"
#include "pkg/httpd/listener.h"
#include "pkg/httpd/server.h"

#include <memory>

namespace httpd {

// Serves `socket`, connected to `peer`, holding `slot` until the connection
// ends.
void StartSession(const std::shared_ptr<Server::State>& server, Listener::Socket socket,
                  const boost::asio::ip::tcp::endpoint& peer, Connections::Slot slot);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_SESSION_H_
