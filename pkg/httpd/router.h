// Routes requests to handlers by exact path.
//
// A request whose path is not in clean form (doubled slashes, "." or ".."
// elements) is redirected with 301 to the cleaned path, percent-encoded, query
// kept as received. A path that no route names gets 404 "404 page not found".
// Every method reaches the route's handler.
#ifndef LANYARD_PKG_HTTPD_ROUTER_H_
#define LANYARD_PKG_HTTPD_ROUTER_H_

#include "pkg/httpd/later.h"
#include "pkg/httpd/request.h"
#include "pkg/httpd/response_writer.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace httpd {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

class HandlerThreads;

// How the server runs a route's handler and how much of a request it reads.
struct RouteOptions {
  // A handler that may wait (for a child process, another server, a slot
  // held by other requests) runs on a handler thread. One that never waits
  // answers on the connection's I/O thread, which serves other connections
  // meanwhile: a wait there delays them all.
  bool may_wait = true;
  // On a route that may wait, a request for which `waits_for` answers false
  // is answered on the I/O thread all the same: the handler is known not to
  // wait for that request. Unset, every request of the route may wait. It
  // runs on the I/O thread, so it must not wait either.
  std::function<bool(const Request&)> waits_for = nullptr;
  // The threads that run the route's waiting handlers, shared with the
  // routes given the same; unset, the server's own (ServerConfig::
  // handler_threads). A route whose handlers wait on a peer that a client
  // can make slow gets threads apart, so that however many of its requests
  // hang, the other routes find theirs free.
  std::shared_ptr<HandlerThreads> threads = nullptr;
  // The largest body the handler reads. A request announcing or sending more
  // is answered 413 and its connection closed, none of the body kept. With 0
  // the route takes no body: up to kIgnoredBody bytes are read and dropped
  // (so that a client posting a small form out of habit is served), the
  // handler sees an empty body.
  std::size_t max_body = 0;
  // With truncate_body, a longer body is no refusal: the handler gets its
  // first max_body bytes and Request::body_truncated, the rest of the body is
  // never read into memory, and the connection closes after the answer.
  bool truncate_body = false;
};

inline constexpr std::size_t kIgnoredBody = 4 << 10;

// A route answers through `handler`, or, when that is unset, through
// `later` on the I/O thread (`may_wait`, `waits_for` and `threads` do not
// apply).
struct Route {
  Handler handler;
  RouteOptions options;
  LaterHandler later = nullptr;
};

class Router {
 public:
  // Registers `handler` for requests whose path is exactly `pattern`. Refuses
  // an empty pattern, one that is not an absolute path in clean form, and one
  // that is already registered.
  std::expected<void, std::string> Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // The same for a handler that answers later.
  std::expected<void, std::string> Handle(std::string_view pattern, LaterHandler later, RouteOptions options = {});

  // What answers a request for `path` (decoded) with `method`: a registered
  // route, or the router's own redirect or not-found answer, which never wait
  // and take no body.
  const Route& Match(std::string_view method, std::string_view path) const;

  // Answers `r` through its route's handler (not for a route that answers
  // later).
  void Serve(ResponseWriter& w, const Request& r) const { Match(r.method, r.path).handler(w, r); }

 private:
  std::expected<void, std::string> Add(std::string_view pattern, Route route);

  std::map<std::string, Route, std::less<>> routes_;
};

// Answers `r` with a redirect to `location` with `status`; a GET or HEAD
// also gets a short HTML body with the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, boost::beast::http::status status);

// The request path in clean form: rooted, cleaned, and keeping a trailing
// slash that the path had.
std::string CleanRequestPath(std::string_view path);

// `path` percent-encoded for a URL: every byte but letters, digits and
// "-._~$&+,/:;=@" is written as "%XX" (upper-case hexadecimal).
std::string EscapePath(std::string_view path);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_ROUTER_H_
