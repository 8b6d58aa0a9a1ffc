// The token endpoint: a registered Mac's login (version 1.0) and its key
// requests and key exchanges (version 2.0). Every answer is 200: on success a
// compact JWE to the device's encryption key with the PSSO login-response
// content type; on any failure an empty body, the reason only in the log.
#ifndef LANYARD_PKG_HANDLERS_TOKEN_H_
#define LANYARD_PKG_HANDLERS_TOKEN_H_

#include "pkg/httpd/router.h"
#include "protocol/key.h"

#include <expected>
#include <string>

namespace handlers {

// The service signing key, read from its record file on every call. A
// failure to load the record prints its text on a line; a failure to parse
// the key prints its text with no line feed.
std::expected<protocol::Key, std::string> jwksPrivateKey();

httpd::Handler Token();

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_TOKEN_H_
