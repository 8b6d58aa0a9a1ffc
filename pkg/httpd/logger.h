// The process's one standard logger: standard error, each line prefixed with
// the local date and time ("2006/01/02 15:04:05 "), written with one write(2).
// Control characters in the text are escaped as base::Println does, so
// one call is one line whatever outside text it carries.
#ifndef LANYARD_PKG_HTTPD_LOGGER_H_
#define LANYARD_PKG_HTTPD_LOGGER_H_

#include <string_view>

namespace httpd {

// Logs `text` on one line; a line feed that ends `text` is that line's end.
void Log(std::string_view text);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_LOGGER_H_
