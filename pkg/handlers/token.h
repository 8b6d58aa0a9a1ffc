// The token endpoint: a registered Mac's login (version 1.0) and its key
// requests and key exchanges (version 2.0). Every answer is 200: on success a
// compact JWE to the device's encryption key with the PSSO login-response
// content type; on any failure an empty body, the reason only in the log.
#ifndef LANYARD_PKG_HANDLERS_TOKEN_H_
#define LANYARD_PKG_HANDLERS_TOKEN_H_

#include "pkg/audit/audit.h"
#include "pkg/directory/checker.h"
#include "pkg/httpd/router.h"
#include "pkg/metrics/metrics.h"
#include "pkg/store/record_store.h"
#include "pkg/store/signing_keys.h"
#include "protocol/key.h"

#include <expected>
#include <string>

namespace handlers {

// The current key of `keys`, read on every call. A
// failure to load the record prints its text on a line; a failure to parse
// the key prints its text with no line feed.
std::expected<protocol::Key, std::string> ServiceSigningKey(store::SigningKeys& keys);

// Logins (version 1.0 requests) since start, by how they ended.
struct LoginCounts {
  metrics::Counter ok;
  metrics::Counter wrong_password;  // the directory refused the password, or could not check it
  metrics::Counter unknown_key;     // no key record, or none for its device
  metrics::Counter bad_request;     // malformed, or the signature does not verify
  metrics::Counter error;           // the server's records or keys failed
};

// Each POST is written to the audit log (event "login", "key_request",
// "key_exchange", or "token" when the request never showed which it was).
// ID tokens name `issuer`; a login's password goes to `checker` and its
// result is counted in `counts`. `records`, `keys`, `trail`, `checker` and
// `counts` must outlive the handler.
httpd::Handler Token(store::RecordStore& records, store::SigningKeys& keys, std::string issuer,
                     const audit::Trail& trail, directory::Checker& checker, LoginCounts& counts);

// Whether Token() may wait for `r`: only a login waits, for the directory;
// every other request is answered from local records and CPU work alone.
bool TokenWaitsFor(const httpd::Request& r);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_TOKEN_H_
