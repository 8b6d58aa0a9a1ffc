// The nonce endpoint: 32 fresh random bytes, recorded as a nonce record and
// returned as {"Nonce":"<standard Base64>"}. Each client address may ask as
// often as its nonce budget in the record store allows; beyond that the
// answer is 429 with Retry-After. While `nonces.records` nonce records are
// kept (live, or expired but not yet deleted) the answer is 503 with
// Retry-After of one sweep interval.
#ifndef LANYARD_PKG_HANDLERS_NONCE_H_
#define LANYARD_PKG_HANDLERS_NONCE_H_

#include "pkg/httpd/router.h"
#include "pkg/settings/settings.h"
#include "pkg/store/record_store.h"

#include <string>

namespace handlers {

struct NonceResponse {
  std::string Nonce;  // "Nonce"
};

std::string Marshal(const NonceResponse& response);

// Answers on the I/O thread when the store issues the nonce at once, else
// once the store's own thread has (RecordStore::IssueNonce): no thread
// waits for a nonce. `records` must outlive the handler.
httpd::LaterHandler Nonce(store::RecordStore& records, const settings::Nonces& nonces);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_NONCE_H_
