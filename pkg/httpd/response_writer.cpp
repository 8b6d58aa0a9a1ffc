/*
 * Fills in a plain-text error answer; a content type set earlier is replaced, but body text
 * already written stays in front.
 */
#include "pkg/httpd/response_writer.h"

namespace httpd {

void Error(ResponseWriter& w, std::string_view message, boost::beast::http::status status) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace httpd
