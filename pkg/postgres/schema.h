// The database's tables, made and brought up to date when the server starts.
//
// Migrate runs the steps from the version the database records to the one
// this binary knows, each in one transaction, under a session advisory lock
// (kMigrationLock) so that servers starting together do not race. The
// version is kept in the one-row table lanyard_schema. A database of a newer
// version than this binary knows is refused with kRefused and left as it is:
// an older server must not write records it does not understand.
//
// The tables (version 1):
//   devices        id bytea primary key, record bytea (the record's JSON as
//                  store::Marshal writes it). Ids are bytes: the naming
//                  rules allow any byte but "/" and NUL, and bytea sorts in
//                  byte order.
//   key_records    key_id text primary key, device bytea (indexed), record.
//   nonces         nonce text primary key, ttl bigint (indexed), slot
//                  smallint, record. An ordinary logged table: a nonce that
//                  was answered with 200 survives a database crash.
//   nonce_count    slot smallint primary key, n bigint: the number of nonce
//                  records, spread over 16 rows (a nonce's slot is its first
//                  byte mod 16, or for a nonce written in a batch, the
//                  batch's first nonce's) so that concurrent inserts seldom
//                  wait on one row; kept in step by the statements that
//                  insert and delete nonces, each by the slot a row holds. The count is the rows' sum, cheap at any
//                  number of nonces, where count(*) over 100000 rows is not.
//   nonce_budgets  client text primary key (ratelimit::ClientKey), tokens,
//                  refilled, taken: one token bucket per client.
//   signing_keys   role text primary key ("current", "next", "previous"),
//                  record bytea.
// Version 2:
//   nonces         gains spent boolean: a consumed nonce, kept until swept.
//   refresh_tokens hash text primary key, and the members of
//                  store::RefreshToken as columns (family, user_name,
//                  device bytea, key_id, client_id, issued, expires,
//                  family_expires, state); indexed by family, user, device
//                  and the time the sweep deletes them.
#ifndef LANYARD_PKG_POSTGRES_SCHEMA_H_
#define LANYARD_PKG_POSTGRES_SCHEMA_H_

#include "pkg/postgres/pool.h"

#include <cstdint>

namespace postgres {

// The schema version this binary reads and writes.
inline constexpr int kSchemaVersion = 2;

// The advisory lock keys this system takes (pg_advisory_lock's bigint).
inline constexpr std::int64_t kMigrationLock = 0x4c616e7961726401;     // while migrating
inline constexpr std::int64_t kRegistrationLock = 0x4c616e7961726402;  // a registration's check and save
inline constexpr std::int64_t kSweepLock = 0x4c616e7961726403;         // deleting expired nonces
inline constexpr std::int64_t kRotationLock = 0x4c616e7961726404;      // a signing key step
inline constexpr std::int64_t kNonceLock = 0x4c616e7961726406;         // a batch of nonces: budgets, count, inserts
// The two-key advisory locks (a key space apart from the one-key locks
// above) of refresh token families: this class and hashtext(family).
inline constexpr std::int32_t kRefreshLockClass = 0x4c52;

// Brings the schema to kSchemaVersion. kRefused for a newer database;
// kUnavailable when it can't be reached; kWriteFailed when a step fails.
Result<void> Migrate(Pool& pool);

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_SCHEMA_H_
