/*
 * Keeps the last formatted second in thread-local storage, so repeated calls within it skip the
 * formatting and threads need no lock.
 */
#include "pkg/httpd/http_date.h"

#include <ctime>

namespace httpd {

std::string_view HTTPDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted = now;
  }
  return {text, length};
}

}  // namespace httpd
