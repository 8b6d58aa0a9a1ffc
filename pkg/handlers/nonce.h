// The nonce endpoint: 32 fresh random bytes, recorded as a nonce record and
// returned as {"Nonce":"<standard Base64>"}. Each client address may ask at
// the LANYARD_NONCE_RATE per second, in bursts of LANYARD_NONCE_BURST; beyond
// that the answer is 429 with Retry-After. While LANYARD_NONCE_RECORDS nonce
// records are kept (live, or expired but not yet deleted) the answer is 503
// with Retry-After.
#ifndef LANYARD_PKG_HANDLERS_NONCE_H_
#define LANYARD_PKG_HANDLERS_NONCE_H_

#include "pkg/httpd/router.h"

#include <string>

namespace handlers {

struct NonceResponse {
  std::string Nonce;  // "Nonce"
};

std::string Marshal(const NonceResponse& response);

httpd::Handler Nonce();

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_NONCE_H_
