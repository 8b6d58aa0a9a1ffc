// RecordStore::IssueNonce with its outcome waited for, for tests that ask
// one nonce at a time.
#ifndef LANYARD_TESTS_SUPPORT_ISSUED_NONCE_H_
#define LANYARD_TESTS_SUPPORT_ISSUED_NONCE_H_

#include "pkg/store/record_store.h"

#include <cstddef>
#include <expected>
#include <future>
#include <string_view>

namespace testing_support {

inline std::expected<void, store::NonceRefusal> IssuedNonce(store::RecordStore& records, std::string_view remote_addr,
                                                             const store::Nonce& record, std::size_t most) {
  std::promise<std::expected<void, store::NonceRefusal>> outcome;
  std::future<std::expected<void, store::NonceRefusal>> issued = outcome.get_future();
  records.IssueNonce(remote_addr, record, most,
                     [&outcome](std::expected<void, store::NonceRefusal> o) { outcome.set_value(std::move(o)); });
  return issued.get();
}

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_ISSUED_NONCE_H_
