// One HTTP request as a handler sees it.
#ifndef LANYARD_PKG_HTTPD_REQUEST_H_
#define LANYARD_PKG_HTTPD_REQUEST_H_

#include <boost/beast/http/fields.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

// Form values by name, each name with its values in the order received.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes an application/x-www-form-urlencoded text ('+' is a blank). Fails
// on a malformed percent escape.
std::expected<Values, std::string> ParseQuery(std::string_view text);

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path and query
  std::string path;         // decoded path
  std::string raw_query;    // query without '?', still encoded
  boost::beast::http::fields header;
  std::string body;
  bool body_truncated = false;  // the route's limit cut the body (RouteOptions::truncate_body)
  std::string remote_addr;  // peer, "host:port"
  bool tls = false;         // arrived over TLS

  // Largest url-encoded body that Form() reads.
  static constexpr std::size_t kMaxFormBody = 10 << 20;

  // The url-encoded POST, PUT or PATCH body's values followed by the query's,
  // so that a name's first value comes from the body when both carry it.
  // Parsed on the first call and kept, so that a route's waits_for and its
  // handler share the work: set the fields before the first call. Like the
  // rest of a request, for one thread at a time.
  const std::expected<Values, std::string>& Form() const;

  // What Form() parsed, once it has.
  mutable std::optional<std::expected<Values, std::string>> parsed_form;
};

// The first value of `name`, or the empty text.
std::string FormValue(const Values& values, std::string_view name);

// The value of the first cookie named `name` in the request's Cookie fields
// (RFC 6265 §5.4; surrounding double quotes removed), or nothing.
std::optional<std::string> Cookie(const Request& r, std::string_view name);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_REQUEST_H_
