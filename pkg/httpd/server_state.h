// What the listener, the sessions and the server share (internal to the
// runtime).
#ifndef LANYARD_PKG_HTTPD_SERVER_STATE_H_
#define LANYARD_PKG_HTTPD_SERVER_STATE_H_

#include "pkg/httpd/connections.h"
#include "pkg/httpd/handler_threads.h"
#include "pkg/httpd/listener.h"
#include "pkg/httpd/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>

namespace httpd {

struct Server::State {
  explicit State(ServerConfig c)
      : config(std::move(c)),
        handler_threads(std::make_shared<HandlerThreads>(config.handler_threads)),
        connections({.total = config.max_connections, .per_client = config.max_connections_per_client}) {}

  const ServerConfig config;
  boost::asio::io_context ioc;
  std::unique_ptr<boost::asio::ssl::context> tls;  // set before serving, in TLS mode
  std::shared_ptr<HandlerThreads> handler_threads;
  Connections connections;
  std::shared_ptr<Listener> listener;  // set before serving
  std::atomic<bool> listening{false};
  std::atomic<bool> closing{false};
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_SERVER_STATE_H_
