// The answer to a request whose records can't be reached now (a database
// that is down): 503 "Service Unavailable" with Retry-After, never an empty
// 200 that a Mac would take for a refusal, nor an answer from records that
// can no longer be checked.
#ifndef LANYARD_PKG_HANDLERS_UNAVAILABLE_H_
#define LANYARD_PKG_HANDLERS_UNAVAILABLE_H_

#include "pkg/httpd/response_writer.h"

#include <chrono>

namespace handlers {

inline constexpr std::chrono::seconds kRetryUnavailable{5};

void AnswerUnavailable(httpd::ResponseWriter& w);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_UNAVAILABLE_H_
