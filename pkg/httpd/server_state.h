// What the listener, the sessions and the server share (internal to the
// runtime).
#ifndef LANYARD_PKG_HTTPD_SERVER_STATE_H_
#define LANYARD_PKG_HTTPD_SERVER_STATE_H_

#include "pkg/httpd/connections.h"
#include "pkg/httpd/handler_threads.h"
#include "pkg/httpd/listener.h"
#include "pkg/httpd/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace httpd {

struct Server::State {
  explicit State(ServerConfig c);

  const ServerConfig config;
  // One event loop per I/O thread, each run by that thread alone. The first
  // is the listener's alone, so that a new connection is accepted at once
  // even while every other loop is busy with a TLS handshake; a connection
  // lives on one of the others, so its handlers need no strand.
  std::vector<std::unique_ptr<boost::asio::io_context>> io;
  // Keep each loop running while it has no connection, until shutdown; used
  // on the listener's loop only.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  std::unique_ptr<boost::asio::ssl::context> tls;  // set before serving, in TLS mode
  std::shared_ptr<HandlerThreads> handler_threads;
  Connections connections;
  std::shared_ptr<Listener> listener;  // set before serving
  std::atomic<bool> listening{false};
  std::atomic<bool> draining{false};  // Drain: connections end with their next answer
  std::atomic<bool> closing{false};
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_SERVER_STATE_H_
