// The Date header's value, "Mon, 02 Jan 2006 15:04:05 GMT".
#ifndef LANYARD_PKG_HTTPD_HTTP_DATE_H_
#define LANYARD_PKG_HTTPD_HTTP_DATE_H_

#include <string_view>

namespace httpd {

// The current second in HTTP form. Formatted once a second on each thread
// that asks; the text stays valid on the calling thread until its next call.
std::string_view HTTPDate();

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_HTTP_DATE_H_
