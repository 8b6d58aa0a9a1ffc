// The nonce endpoint: 32 fresh random bytes, recorded as a nonce record and
// returned as {"Nonce":"<standard Base64>"}.
#ifndef LANYARD_PKG_HANDLERS_NONCE_H_
#define LANYARD_PKG_HANDLERS_NONCE_H_

#include "pkg/httpd/router.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace handlers {

struct NonceResponse {
  std::string Nonce;  // "Nonce"
};

std::string Marshal(const NonceResponse& response);

httpd::Handler Nonce();

// Nothing reads nonce records back, so unanswered requests would fill the
// disk: deletes the nonce records under NoncePath whose TTL is before `now`
// (Unix seconds). Touches only files named like nonce records.
void SweepExpiredNonces(std::int64_t now);

// The nonce records under NoncePath: those handed out in the last five
// minutes, and expired ones that the next sweep deletes.
std::size_t CountNonceRecords();

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_NONCE_H_
