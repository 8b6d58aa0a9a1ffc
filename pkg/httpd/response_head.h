// The wire form of an answer's status line and header.
#ifndef LANYARD_PKG_HTTPD_RESPONSE_HEAD_H_
#define LANYARD_PKG_HTTPD_RESPONSE_HEAD_H_

#include "pkg/httpd/response_writer.h"

#include <string>

namespace httpd {

// Appends to `out` the status line for `version` (11 or 10) and `w`'s
// status, the handler's fields in the order set, then Date, Content-Type
// "text/plain; charset=utf-8" when the handler set none and the body is not
// empty, Content-Length of the body, and Connection when the answer's
// persistence differs from the version's default; then the empty line.
//
// Whatever the handler put in: a field whose name is not an HTTP token is
// left out, CR, LF and NUL in a value are written as blanks, and the
// handler's Date, Content-Length, Connection and Transfer-Encoding fields are
// left out for the server's own.
void AppendResponseHead(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_RESPONSE_HEAD_H_
