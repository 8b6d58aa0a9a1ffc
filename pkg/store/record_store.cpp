/*
 * Runs the three calls in turn on the caller's thread; a refusal returns at once, so `issued` runs
 * exactly once.
 */
#include "pkg/store/record_store.h"

namespace store {

void RecordStore::IssueNonce(std::string_view remote_addr, const Nonce& record, std::size_t most,
                             NonceIssued issued) {
  if (auto allowed = TakeNonceBudget(remote_addr); !allowed) {
    return issued(std::unexpected(NonceRefusal{.reason = NonceRefusal::kOverBudget, .retry_after = allowed.error()}));
  }
  // A refusal here or below doesn't give back the budget taken above.
  if (NonceCount() >= most) return issued(std::unexpected(NonceRefusal{.reason = NonceRefusal::kFull}));
  if (auto put = PutNonce(record); !put) {
    return issued(std::unexpected(NonceRefusal{.reason = NonceRefusal::kFailed, .error = std::move(put.error())}));
  }
  issued({});
}

}  // namespace store
