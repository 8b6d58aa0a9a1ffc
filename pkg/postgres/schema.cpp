/*
 * Brings the database up to the schema this binary uses, over a single connection. Migrate takes a
 * lease and the advisory lock, Steps reads the recorded version and runs the later entries of
 * kSteps in order, and Migrate then unlocks whatever the outcome. Lock, steps and unlock must
 * share that lease, because the lock belongs to its session.
 */
#include "pkg/postgres/schema.h"

#include <string>

namespace postgres {
namespace {

// Step n brings version n - 1 to n.
constexpr const char* kSteps[] = {
    R"SQL(
CREATE TABLE devices (id bytea PRIMARY KEY, record bytea NOT NULL);
CREATE TABLE key_records (key_id text PRIMARY KEY, device bytea NOT NULL, record bytea NOT NULL);
CREATE INDEX key_records_device ON key_records (device);
CREATE TABLE nonces (nonce text PRIMARY KEY, ttl bigint NOT NULL, slot smallint NOT NULL, record bytea NOT NULL);
CREATE INDEX nonces_ttl ON nonces (ttl);
CREATE TABLE nonce_count (slot smallint PRIMARY KEY, n bigint NOT NULL);
INSERT INTO nonce_count SELECT s, 0 FROM generate_series(0, 15) AS s;
CREATE TABLE nonce_budgets (client text PRIMARY KEY, tokens double precision NOT NULL,
                            refilled timestamptz NOT NULL, taken boolean NOT NULL);
CREATE TABLE signing_keys (role text PRIMARY KEY, record bytea NOT NULL);
)SQL",
    R"SQL(
ALTER TABLE nonces ADD COLUMN spent boolean NOT NULL DEFAULT false;
CREATE TABLE refresh_tokens (hash text PRIMARY KEY, family text NOT NULL, user_name text NOT NULL,
                             device bytea NOT NULL, key_id text NOT NULL, client_id text NOT NULL,
                             issued bigint NOT NULL, expires bigint NOT NULL, family_expires bigint NOT NULL,
                             state text NOT NULL);
CREATE INDEX refresh_tokens_family ON refresh_tokens (family);
CREATE INDEX refresh_tokens_user ON refresh_tokens (user_name);
CREATE INDEX refresh_tokens_device ON refresh_tokens (device);
CREATE INDEX refresh_tokens_gone ON refresh_tokens (least(family_expires, expires + 86400));
)SQL",
};
// The loop in Steps indexes kSteps by version, so a step added without raising kSchemaVersion, or
// the reverse, must not compile.
static_assert(std::size(kSteps) == kSchemaVersion);

// Held by the session and not by a transaction, since it has to outlast the separate commit of
// each step.
constexpr Statement kLock{"schema_lock", "SELECT pg_advisory_lock($1::bigint)"};
constexpr Statement kUnlock{"schema_unlock", "SELECT pg_advisory_unlock($1::bigint)"};
constexpr Statement kVersion{"schema_version", "SELECT version FROM lanyard_schema"};
// The key is always true and the table's CHECK refuses false, so this makes the one row or updates
// it.
constexpr Statement kSetVersion{"schema_set_version",
                                "INSERT INTO lanyard_schema (one, version) VALUES (true, $1::integer) "
                                "ON CONFLICT (one) DO UPDATE SET version = EXCLUDED.version"};

// Keeps kUnavailable, so that a caller can tell a lost database from a failed statement; the
// error's text is kept too.
std::unexpected<Error> WriteFailed(Error error) {
  if (error.kind != Error::kUnavailable) error.kind = Error::kWriteFailed;
  return std::unexpected(std::move(error));
}

// Expects the caller to hold the migration lock on this lease. A fresh database counts as version
// 0 and gets steps 1 and 2; one at version 1 gets only kSteps[1]; one at version 2 skips the loop.
Result<void> Steps(Lease& lease) {
  if (auto made = lease.Run("CREATE TABLE IF NOT EXISTS lanyard_schema "
                            "(one boolean PRIMARY KEY CHECK (one), version integer NOT NULL)");
      !made) {
    return WriteFailed(std::move(made.error()));
  }
  auto found = lease.Exec(kVersion);
  if (!found) return WriteFailed(std::move(found.error()));
  const std::int64_t version = found->Size() ? found->Int(0, 0) : 0;
  if (version > kSchemaVersion) {
    return std::unexpected(Error{Error::kRefused, "the database's schema is version " + std::to_string(version) +
                                                      ", newer than this server's " + std::to_string(kSchemaVersion) +
                                                      "; run a newer server"});
  }
  for (std::int64_t step = version + 1; step <= kSchemaVersion; ++step) {
    // The step and its number commit together: a failure leaves the earlier steps in place and
    // this one unrecorded, to be tried again at the next start.
    auto transaction = Transaction::Begin(lease);
    if (!transaction) return WriteFailed(std::move(transaction.error()));
    if (auto ran = lease.Run(kSteps[step - 1]); !ran) return WriteFailed(std::move(ran.error()));
    const std::string number = std::to_string(step);
    if (auto set = lease.Exec(kSetVersion, {Text(number)}); !set) return WriteFailed(std::move(set.error()));
    if (auto committed = transaction->Commit(); !committed) return WriteFailed(std::move(committed.error()));
  }
  return {};
}

}  // namespace

Result<void> Migrate(Pool& pool) {
  auto lease = pool.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string key = std::to_string(kMigrationLock);
  // Waits while another server migrates. The version is read only after this, so the one that
  // waited finds the steps done.
  if (auto locked = lease->Exec(kLock, {Text(key)}); !locked) return WriteFailed(std::move(locked.error()));
  auto done = Steps(*lease);
  // The lock goes with the session too, should unlocking fail.
  (void)lease->Exec(kUnlock, {Text(key)});
  return done;
}

}  // namespace postgres
