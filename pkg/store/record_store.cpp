#include "pkg/store/record_store.h"

namespace store {

std::expected<void, NonceRefusal> RecordStore::IssueNonce(std::string_view remote_addr, const Nonce& record,
                                                          std::size_t most) {
  if (auto allowed = TakeNonceBudget(remote_addr); !allowed) {
    return std::unexpected(NonceRefusal{.reason = NonceRefusal::kOverBudget, .retry_after = allowed.error()});
  }
  if (NonceCount() >= most) return std::unexpected(NonceRefusal{.reason = NonceRefusal::kFull});
  if (auto put = PutNonce(record); !put) {
    return std::unexpected(NonceRefusal{.reason = NonceRefusal::kFailed, .error = std::move(put.error())});
  }
  return {};
}

}  // namespace store
