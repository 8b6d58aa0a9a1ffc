#include "pkg/postgres/nonce_batches.h"

#include "pkg/base/thread.h"
#include "pkg/postgres/binary_array.h"
#include "pkg/postgres/schema.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace postgres {
namespace {

// Batches are written one at a time site-wide, so that the count each reads
// holds until it has added its own.
constexpr Statement kLockNonces{"nonce_batch_lock", "SELECT pg_advisory_xact_lock($1::bigint)"};

// The batch as columns, a request an element of each, in order: $1 nonce,
// $4 ttl, $5 record, $6 client, $7 most; the rate $2 and burst $3; $8 the
// count row that counts the batch's nonces. Each client's bucket refilled
// and locked (a client without one starts with a full bucket), as many of
// its requests let in as it holds whole tokens, of those as many as the
// count leaves room for, stored (a nonce stored already is replaced and not
// counted again, as put_nonce does) and counted. A row a request, in order:
// whether its budget let it in, whether it was stored, and the tokens its
// client has left.
constexpr Statement kIssueNonces{
    "nonce_batch_issue",
    "WITH req AS (SELECT * FROM unnest($1::text[], $4::bigint[], $5::bytea[], $6::text[], $7::bigint[]) "
    "  WITH ORDINALITY AS r(nonce, ttl, record, client, most, i)), "
    "per AS (SELECT client, count(*) AS k FROM req GROUP BY client), "
    "held AS (SELECT * FROM nonce_budgets WHERE client IN (SELECT client FROM per) ORDER BY client FOR UPDATE), "
    "cur AS (SELECT per.client, per.k, CASE WHEN b.client IS NULL THEN $3::float8 "
    "  ELSE " LANYARD_POSTGRES_REFILLED " END AS r FROM per LEFT JOIN held b ON b.client = per.client), "
    "took AS (INSERT INTO nonce_budgets AS b (client, tokens, refilled, taken) "
    "  SELECT client, r - LEAST(k, floor(r)), statement_timestamp(), r >= 1 FROM cur "
    "  ON CONFLICT (client) DO UPDATE SET tokens = EXCLUDED.tokens, "
    "  refilled = GREATEST(b.refilled, EXCLUDED.refilled), taken = EXCLUDED.taken RETURNING b.client), "
    "ranked AS (SELECT req.*, row_number() OVER (PARTITION BY req.client ORDER BY req.i) AS rank FROM req), "
    "allowed AS (SELECT ranked.*, row_number() OVER (ORDER BY ranked.i) AS place FROM ranked "
    "  JOIN cur ON cur.client = ranked.client WHERE ranked.rank <= LEAST(cur.k, floor(cur.r))), "
    "room AS (SELECT coalesce(sum(n), 0) AS n FROM nonce_count), "
    "accepted AS (SELECT allowed.* FROM allowed, room WHERE room.n + allowed.place <= allowed.most), "
    "put AS (INSERT INTO nonces (nonce, ttl, slot, record) SELECT nonce, ttl, $8::smallint, record FROM accepted "
    "  ON CONFLICT (nonce) DO UPDATE SET ttl = EXCLUDED.ttl, record = EXCLUDED.record RETURNING (xmax = 0) AS added), "
    "counted AS (UPDATE nonce_count c SET n = c.n + a.k FROM (SELECT count(*) AS k FROM put WHERE added) AS a "
    "  WHERE c.slot = $8::smallint AND a.k > 0) "
    "SELECT ranked.i, allowed.i IS NOT NULL, accepted.i IS NOT NULL, cur.r - LEAST(cur.k, floor(cur.r)) "
    "FROM ranked JOIN cur ON cur.client = ranked.client "
    "LEFT JOIN allowed ON allowed.i = ranked.i LEFT JOIN accepted ON accepted.i = ranked.i ORDER BY ranked.i"};

}  // namespace

std::chrono::seconds UntilRefilled(double tokens, const store::NonceBudget& budget) {
  const double wait = budget.rate > 0 ? (1 - tokens) / budget.rate : 1;
  return std::chrono::seconds(static_cast<long>(std::max(1.0, std::ceil(wait))));
}

void NonceBatches::Issue(NonceRequest request, store::RecordStore::NonceIssued issued) {
  const std::lock_guard lock(mu_);
  queue_.push_back({std::move(request), std::move(issued)});
  if (!writer_.joinable()) writer_ = base::StartQuietThread([this](std::stop_token stop) { Work(stop); });
  queued_.notify_one();
}

void NonceBatches::Work(std::stop_token stop) {
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // asked to stop, and nothing left
      const auto size = static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMostInBatch));
      std::move(queue_.begin(), queue_.begin() + size, std::back_inserter(batch));
      queue_.erase(queue_.begin(), queue_.begin() + size);
    }
    std::vector<Outcome> outcomes = Write(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].issued(std::move(outcomes[i]));
  }
}

std::vector<NonceBatches::Outcome> NonceBatches::Write(std::span<const Waiting> batch) {
  const auto all_failed = [&batch](Error error) {
    if (error.kind != Error::kUnavailable) error.kind = Error::kWriteFailed;
    return std::vector<Outcome>(
        batch.size(), std::unexpected(store::NonceRefusal{.reason = store::NonceRefusal::kFailed, .error = error}));
  };
  BinaryArray nonces(BinaryArray::Of::kText), ttls(BinaryArray::Of::kInt8), records(BinaryArray::Of::kBytea),
      clients(BinaryArray::Of::kText), most(BinaryArray::Of::kInt8);
  for (const Waiting& waiting : batch) {
    const NonceRequest& request = waiting.request;
    nonces.Add(request.nonce);
    ttls.Add(request.ttl);
    records.Add(request.record);
    clients.Add(request.client);
    most.Add(static_cast<std::int64_t>(std::min<std::size_t>(request.most, INT64_MAX)));
  }
  // The whole batch is counted in its first nonce's row: one count row
  // written a batch, and still one of the sixteen, as batches take turns.
  const std::string rate = Number(budget_.rate), burst = Number(budget_.burst),
                    slot = std::to_string(batch.front().request.slot);

  auto lease = pool_.Take();
  if (!lease) return all_failed(std::move(lease.error()));
  const std::string lock = std::to_string(kNonceLock);
  const Param locked[] = {Text(lock)};
  const Param issue[] = {nonces.AsParam(), Text(rate),         Text(burst),     ttls.AsParam(),
                         records.AsParam(), clients.AsParam(), most.AsParam(), Text(slot)};
  auto rows = lease->ExecLazyCommit({{kLockNonces, locked}, {kIssueNonces, issue}});
  if (!rows) return all_failed(std::move(rows.error()));
  if (rows->Size() != static_cast<int>(batch.size())) {
    return all_failed(Error{Error::kWriteFailed, "database: the nonces' statement answered " +
                                                     std::to_string(rows->Size()) + " rows for " +
                                                     std::to_string(batch.size())});
  }
  std::vector<Outcome> outcomes;
  for (int row = 0; row < rows->Size(); ++row) {
    if (!rows->Bool(row, 1)) {
      outcomes.emplace_back(std::unexpected(store::NonceRefusal{.reason = store::NonceRefusal::kOverBudget,
                                                                .retry_after = UntilRefilled(rows->Double(row, 3), budget_)}));
    } else if (!rows->Bool(row, 2)) {
      outcomes.emplace_back(std::unexpected(store::NonceRefusal{.reason = store::NonceRefusal::kFull}));
    } else {
      outcomes.emplace_back();
    }
  }
  return outcomes;
}

}  // namespace postgres
