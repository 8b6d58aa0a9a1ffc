// Routes requests to handlers by exact path.
//
// A request whose path is not in clean form (doubled slashes, "." or ".."
// elements) is redirected with 301 to the cleaned path, query kept. A path
// that no route names gets 404 "404 page not found". Every method reaches the
// route's handler.
#ifndef LANYARD_PKG_HTTPD_ROUTER_H_
#define LANYARD_PKG_HTTPD_ROUTER_H_

#include "pkg/httpd/request.h"
#include "pkg/httpd/response_writer.h"

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace httpd {

// A handler may block; the server runs it away from the connection I/O.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

class Router {
 public:
  // Registers `handler` for requests whose path is exactly `pattern`. Refuses
  // an empty pattern, one that is not an absolute path in clean form, and one
  // that is already registered.
  std::expected<void, std::string> Handle(std::string_view pattern, Handler handler);

  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Answers `r` with a redirect to `location` with `status`; a GET or HEAD
// also gets a short HTML body with the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, boost::beast::http::status status);

// The request path in clean form: rooted, cleaned, and keeping a trailing
// slash that the path had.
std::string CleanRequestPath(std::string_view path);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_ROUTER_H_
