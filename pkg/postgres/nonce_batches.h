// The nonce route's writes, gathered: requests queue for the writer, a
// thread that takes what is queued (up to kMostInBatch, those waiting
// longest first) and writes it in one round trip and one transaction, while
// the next batch gathers. Each client's budget (one row per client address)
// is then taken once a batch rather than once a request, and the database
// does its per-transaction work once for many nonces, so that the route
// keeps pace with the record files on one machine. No caller waits: a
// request's outcome goes to its callback, on the writer's thread.
//
// Batches are written one at a time across every server (kNonceLock, held
// for the statements alone: the transaction is sent in one piece), so that
// the cap on nonce records holds for the site. One writer a server is thus
// as many as help: a second one's batch would only wait for the lock, at a
// cost to the database, where a single writer's next batch grows instead. A
// request's outcome is as RecordStore::IssueNonce says: its client's budget
// (requests of one client in a batch are served in the order they came),
// then the count of nonce records against its `most`, then the nonce
// stored. The transaction commits without waiting for the disk (see
// Lease::ExecLazyCommit). A batch that fails fails each of its requests with
// the batch's error; the pool's time limits bound how long that takes. Safe
// for concurrent use.
#ifndef LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_
#define LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_

#include "pkg/postgres/pool.h"
#include "pkg/store/record_store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace postgres {

inline constexpr std::size_t kMostInBatch = 256;

// SQL: the tokens of the bucket `b` (a nonce_budgets row) refilled since its
// last take at the rate $2 a second, at most to the burst $3. Shared by the
// statements that take from a budget, so that they refill alike.
#define LANYARD_POSTGRES_REFILLED                                                                          \
  "LEAST($3::float8, b.tokens + GREATEST(EXTRACT(EPOCH FROM statement_timestamp() - b.refilled)::float8, " \
  "0) * $2::float8)"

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
  // `pool` outlives the batches. The writer starts with the first request.
  // Once destroyed, what was queued has been written.
  NonceBatches(Pool& pool, store::NonceBudget budget) : pool_(pool), budget_(budget) {}

  void Issue(NonceRequest request, store::RecordStore::NonceIssued issued);

 private:
  using Outcome = std::expected<void, store::NonceRefusal>;
  struct Waiting {
    NonceRequest request;
    store::RecordStore::NonceIssued issued;
  };

  void Work(std::stop_token stop);
  // Writes `batch`; returns each request's outcome, in order.
  std::vector<Outcome> Write(std::span<const Waiting> batch);

  Pool& pool_;
  const store::NonceBudget budget_;
  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<Waiting> queue_;          // guarded by mu_
  // Guarded by mu_. Last: asked to stop, which it does once the queue is
  // empty, and joined before the rest goes.
  std::jthread writer_;
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_NONCE_BATCHES_H_
