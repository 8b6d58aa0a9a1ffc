// An HTTP/1.1 server, plain or over TLS.
//
// Connection I/O runs on a few threads of its own. A route whose handler
// never waits is answered right there; one whose handler may wait runs on a
// handler thread, so that it delays no other connection. At most
// `handler_threads` such handlers run at once, or as many as the threads of
// its own that a route has (RouteOptions::threads); a request that finds
// them all busy is answered 503 with "Retry-After: 1".
//
// Limits: connections as in ServerConfig (at the total limit newcomers wait
// in the backlog, or with close_idle_when_full take an idle one's place); a
// request header of 8 KiB (431 beyond); each route's body as its
// RouteOptions say (413 beyond, or the body cut for a route that truncates;
// either way the connection closes).
//
// Time-outs, by default (ServerConfig::timeouts): TLS handshake 30 s;
// reading a request 30 s from its start (header and body); writing the answer
// 30 s from the end of the request header, or 1 s from when a handler that
// ran past that finished it; a kept-alive connection idle for 60 s is closed.
// A handler's own time is bounded by the handler, not here.
//
// Every answer carries Date and Content-Length; a body written without a
// content type goes out as "text/plain; charset=utf-8"; HEAD is answered like
// GET without the body. A handler's header field whose name is not a token is
// dropped, and CR, LF and NUL in a field's value go out as blanks; Date,
// Content-Length, Connection and Transfer-Encoding are the server's own.
// Failed TLS handshakes and accept errors are logged.
#ifndef LANYARD_PKG_HTTPD_SERVER_H_
#define LANYARD_PKG_HTTPD_SERVER_H_

#include "pkg/httpd/observer.h"
#include "pkg/httpd/router.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace httpd {

struct Timeouts {
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  std::chrono::milliseconds read = std::chrono::seconds(30);
  std::chrono::milliseconds write = std::chrono::seconds(30);
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

struct ServerConfig {
  std::string address;  // host:port; an empty host means all interfaces
  bool use_tls = false;
  std::string certificate_chain_path;  // PEM, leaf first (TLS only)
  std::string private_key_path;        // PEM (TLS only)
  Router router;
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_client = 5000;
  std::size_t handler_threads = 256;
  // At the total connection limit, close the idle connection (waiting for
  // its first or next request) that was accepted first, so that a newcomer
  // is served while others merely hold connections open. For a listener
  // whose few connections must stay available to short probes.
  bool close_idle_when_full = false;
  // Answer 421 to a request whose Host names anything but this listener: the
  // address the client connected to (an IP literal), the host of `address`
  // as written, or "localhost" on a loopback address, each with the port
  // listened on or none (HostNamesListener). A request without Host, or with
  // an empty one, passes. Keeps a browser that a hostile page's DNS name led
  // here (DNS rebinding) from reading the answers.
  bool refuse_other_hosts = false;
  // Called on the serving thread once the socket listens and before the
  // first accept, with the port it is bound to (the one the system chose
  // for port 0). An error it returns ends ListenAndServe with that text.
  std::function<std::expected<void, std::string>(unsigned short port)> listening;
  Timeouts timeouts;
  Observer* observer = nullptr;  // told of connections and answers; must outlive the server
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves on the calling thread until Shutdown completes, which
  // returns nothing; any other end (bad address, bind refused, unreadable
  // TLS files) returns the error's text.
  std::expected<void, std::string> ListenAndServe();

  // Stops accepting, closes idle connections, and waits until connections
  // that are serving a request have answered it, or `deadline` passes
  // ("context deadline exceeded"). Safe to call from another thread.
  std::expected<void, std::string> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The time before a Shutdown in which a load balancer takes the server
  // out: new connections are still accepted and served, but every answer
  // from now on ends its connection ("Connection: close"), so that clients
  // open their next one where the balancer sends them. Safe to call from
  // another thread.
  void Drain();

  // Listening, and neither draining nor shutting down.
  bool Serving() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_SERVER_H_
