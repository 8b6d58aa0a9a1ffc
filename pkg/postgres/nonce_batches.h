// The nonce route's writes, gathered: requests that arrive while batches
// are being written (kMostWriting at once) wait for the next, which takes
// all of them (up to kMostInBatch) in one round trip and one transaction. Each client's budget
// (one row per client address) is then taken once a batch rather than once
// a request, and the database does its per-transaction work once for many
// nonces, so that the route keeps pace with the record files on one
// machine.
//
// Batches are written one at a time across every server (kNonceLock, held
// for the statements alone: the transaction is sent in one piece), so that
// the cap on nonce records holds for the site. A request's outcome is as
// RecordStore::IssueNonce says: its client's
// budget (requests of one client in a batch are served in the order they
// came), then the count of nonce records against its `most`, then the
// nonce stored. The transaction commits without waiting for the disk (see
// Lease::ExecLazyCommit). A batch that fails fails each of its requests
// with the batch's error. Safe for concurrent use.
#ifndef LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_
#define LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_

#include "pkg/postgres/pool.h"
#include "pkg/store/record_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace postgres {

inline constexpr std::size_t kMostInBatch = 256;

// SQL: the tokens of the bucket `b` (a nonce_budgets row) refilled since its
// last take at the rate $2 a second, at most to the burst $3. Shared by the
// statements that take from a budget, so that they refill alike.
#define LANYARD_POSTGRES_REFILLED                                                                          \
  "LEAST($3::float8, b.tokens + GREATEST(EXTRACT(EPOCH FROM statement_timestamp() - b.refilled)::float8, " \
  "0) * $2::float8)"
// Batches written at once: one gathers while another waits on the database.
inline constexpr int kMostWriting = 2;

// How long a client's bucket holding `tokens` takes to hold one again, in
// whole seconds, one at least.
std::chrono::seconds UntilRefilled(double tokens, const store::NonceBudget& budget);

// One nonce to issue.
struct NonceRequest {
  std::string client;  // ratelimit::ClientKey
  std::string nonce;   // standard Base64 of 32 bytes
  std::int64_t ttl;
  int slot;             // the nonce's first byte mod 16 (see schema.h)
  std::string record;  // as store::Marshal writes it
  std::size_t most;
};

class NonceBatches {
 public:
  // `pool` outlives the batches.
  NonceBatches(Pool& pool, store::NonceBudget budget) : pool_(pool), budget_(budget) {}

  std::expected<void, store::NonceRefusal> Issue(const NonceRequest& request);

 private:
  using Outcome = std::expected<void, store::NonceRefusal>;
  struct Waiting {
    const NonceRequest* request;
    std::optional<Outcome> outcome;  // set under mu_
  };

  // Writes `batch` and gives each its outcome, in order.
  std::vector<Outcome> Write(std::span<const NonceRequest* const> batch);

  Pool& pool_;
  const store::NonceBudget budget_;
  std::mutex mu_;
  std::condition_variable written_;
  std::vector<Waiting*> queue_;  // guarded by mu_
  int writing_ = 0;              // batches being written; guarded by mu_
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_
