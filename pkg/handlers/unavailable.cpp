/*
 * Writes the 503 answer through httpd::Error, then adds a Retry-After header of kRetryUnavailable,
 * 5 seconds.
 */
#include "pkg/handlers/unavailable.h"

#include <string>

namespace handlers {

void AnswerUnavailable(httpd::ResponseWriter& w) {
  namespace http = boost::beast::http;
  httpd::Error(w, "Service Unavailable", http::status::service_unavailable);
  w.Header().set(http::field::retry_after, std::to_string(kRetryUnavailable.count()));
}

}  // namespace handlers
