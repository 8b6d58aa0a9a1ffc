// The nonce endpoint: 32 fresh random bytes, recorded as a nonce record and
// returned as {"Nonce":"<standard Base64>"}.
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
