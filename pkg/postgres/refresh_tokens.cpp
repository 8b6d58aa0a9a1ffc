// postgres::RecordStore's single-use nonces and refresh tokens (see
// record_store.h): every answer comes from the database as it stands.
#include "pkg/postgres/record_store.h"

#include "pkg/postgres/schema.h"
#include "pkg/store/record_names.h"
#include "pkg/store/refresh_rules.h"

#include <string>

namespace postgres {
namespace {

using store::RefreshOutcome;
using store::RefreshToken;
using store::RefreshUse;

// One statement spends a live nonce: of several at once, one finds the row
// unspent (the others wait on its row lock and then see it spent).
constexpr Statement kConsumeNonce{
    "consume_nonce", "UPDATE nonces SET spent = true WHERE nonce = $1::text AND NOT spent AND ttl >= $2::bigint RETURNING 1"};
// Asked after kConsumeNonce has matched no row, to tell why it didn't.
constexpr Statement kNonceState{"nonce_state", "SELECT spent FROM nonces WHERE nonce = $1::text"};

// The order is a contract: $1 to $10 in kPutRefresh and the column numbers 0 to 9 in TokenAt both
// follow it, so a column added or moved here must change there too.
#define LANYARD_REFRESH_COLUMNS \
  "hash, family, user_name, device, key_id, client_id, issued, expires, family_expires, state"
constexpr Statement kPutRefresh{
    "put_refresh",
    "INSERT INTO refresh_tokens (" LANYARD_REFRESH_COLUMNS ") VALUES ($1::text, $2::text, $3::text, $4::bytea, "
    "$5::text, $6::text, $7::bigint, $8::bigint, $9::bigint, $10::text) "
    "ON CONFLICT (hash) DO UPDATE SET family = EXCLUDED.family, user_name = EXCLUDED.user_name, "
    "device = EXCLUDED.device, key_id = EXCLUDED.key_id, client_id = EXCLUDED.client_id, issued = EXCLUDED.issued, "
    "expires = EXCLUDED.expires, family_expires = EXCLUDED.family_expires, state = EXCLUDED.state"};
// Read without a lock, since the family must be known before its lock can be named.
// UseRefreshToken therefore reads the token again once it holds the lock.
constexpr Statement kFamilyOf{"refresh_family_of", "SELECT family FROM refresh_tokens WHERE hash = $1::text"};
// hashtext gives 32 bits, so two families can share a lock; they then merely wait for each other.
// PostgreSQL keeps two-integer lock keys apart from single bigint ones, so these can't collide
// with the registration or sweep locks.
constexpr Statement kLockFamily{"refresh_lock_family", "SELECT pg_advisory_xact_lock($1::integer, hashtext($2::text))"};
constexpr Statement kFindRefresh{"find_refresh",
                                 "SELECT " LANYARD_REFRESH_COLUMNS " FROM refresh_tokens WHERE hash = $1::text"};
constexpr Statement kSpendRefresh{"spend_refresh", "UPDATE refresh_tokens SET state = 'spent' WHERE hash = $1::text"};
constexpr Statement kRevokeFamily{"revoke_refresh_family",
                                  "UPDATE refresh_tokens SET state = 'revoked' WHERE family = $1::text"};
constexpr Statement kRefreshOf{"refresh_of", "SELECT " LANYARD_REFRESH_COLUMNS
                                             " FROM refresh_tokens WHERE user_name = $1::text AND state = 'live' "
                                             "ORDER BY family COLLATE \"C\", hash COLLATE \"C\""};
// The families of an owner that are not yet ended, locked in the order of
// their lock keys, then ended.
#define LANYARD_OWNED(column, type)                                                                               \
  "SELECT pg_advisory_xact_lock($1::integer, h) FROM (SELECT DISTINCT hashtext(family) AS h FROM refresh_tokens " \
  "WHERE " column " = $2::" type " AND state <> 'revoked' ORDER BY h) AS owned"
// Counts families, not tokens: one with a live and four spent tokens adds 1. Every part of the
// statement sees the same snapshot, so the update in `done` doesn't change what `ended` counts,
// and `done` runs although nothing selects from it.
#define LANYARD_REVOKE(column, type)                                                                               \
  "WITH ended AS (SELECT DISTINCT family FROM refresh_tokens WHERE " column " = $1::" type " AND state <> 'revoked'), " \
  "done AS (UPDATE refresh_tokens SET state = 'revoked' WHERE family IN (SELECT family FROM ended) "             \
  "AND state <> 'revoked') SELECT count(*) FROM ended"
// A column name can't be a parameter, so each kind of owner has its own statement. The shared lock
// order prevents a deadlock between overlapping revocations: both take hashes 3 and 7 as 3, then
// 7, so neither holds 7 while waiting for 3.
constexpr Statement kLockUsers{"refresh_lock_user", LANYARD_OWNED("user_name", "text")};
constexpr Statement kLockDevices{"refresh_lock_device", LANYARD_OWNED("device", "bytea")};
constexpr Statement kRevokeUser{"revoke_refresh_user", LANYARD_REVOKE("user_name", "text")};
constexpr Statement kRevokeDevice{"revoke_refresh_device", LANYARD_REVOKE("device", "bytea")};
#undef LANYARD_OWNED
#undef LANYARD_REVOKE
#undef LANYARD_REFRESH_COLUMNS
// One batch ($2 at most) of the records the sweep deletes.
constexpr Statement kDeleteRefresh{
    "delete_refresh",
    "WITH gone AS (DELETE FROM refresh_tokens WHERE hash IN (SELECT hash FROM refresh_tokens "
    "WHERE least(family_expires, expires + 86400) < $1::bigint LIMIT $2::integer) RETURNING 1) "
    "SELECT count(*) FROM gone"};
// The SQL above spells the number out, and this stops the build if the constant moves away from
// it. A token that expires at 900,000 in a family ending at 1,000,000 is deleted once now passes
// 986,400; if the family ends at 950,000, once now passes that.
static_assert(store::kRefreshKeptAfterExpiry == 86400);

std::unexpected<Error> WriteFailed(Error error) {
  if (error.kind != Error::kUnavailable) error.kind = Error::kWriteFailed;
  return std::unexpected(std::move(error));
}

// Reads by position, so the rows must come from a query that selects LANYARD_REFRESH_COLUMNS. The
// device is a bytea column and needs Bytes; Text would give its escaped form.
RefreshToken TokenAt(const Rows& rows, int row) {
  return RefreshToken{.Hash = std::string(rows.Text(row, 0)),
                      .Family = std::string(rows.Text(row, 1)),
                      .User = std::string(rows.Text(row, 2)),
                      .Device = rows.Bytes(row, 3),
                      .KeyID = std::string(rows.Text(row, 4)),
                      .ClientID = std::string(rows.Text(row, 5)),
                      .Issued = rows.Int(row, 6),
                      .Expires = rows.Int(row, 7),
                      .FamilyExpires = rows.Int(row, 8),
                      .State = std::string(rows.Text(row, 9))};
}

// Runs on the caller's connection, so it joins the transaction open there, as in UseRefreshToken,
// or commits by itself, as in PutRefreshToken. A row with the same hash is overwritten in all its
// other columns.
Result<void> PutOn(Lease& lease, const RefreshToken& t) {
  const std::string issued = std::to_string(t.Issued), expires = std::to_string(t.Expires),
                    family_expires = std::to_string(t.FamilyExpires);
  auto put = lease.Exec(kPutRefresh, {Text(t.Hash), Text(t.Family), Text(t.User), Bytes(t.Device), Text(t.KeyID),
                                      Text(t.ClientID), Text(issued), Text(expires), Text(family_expires),
                                      Text(t.State)});
  if (!put) return WriteFailed(std::move(put.error()));
  return {};
}

const std::string kLockClass = std::to_string(kRefreshLockClass);

}  // namespace

// Spends the nonce with one UPDATE and reads the row again only when that matched nothing. A ttl
// equal to `now` still counts as live: with ttl 100 the nonce can be spent at 100 but not at 101.
Result<store::NonceUse> RecordStore::ConsumeNonce(std::string_view nonce, std::int64_t now) {
  if (!store::GoodNonce(nonce)) return store::NonceUse::kUnknown;
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string at = std::to_string(now);
  auto consumed = lease->Exec(kConsumeNonce, {Text(nonce), Text(at)});
  if (!consumed) return WriteFailed(std::move(consumed.error()));
  if (consumed->Size() == 1) return store::NonceUse::kConsumed;
  auto state = lease->Exec(kNonceState, {Text(nonce)});
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->Size() == 0) return store::NonceUse::kUnknown;
  // A nonce both spent and past its ttl reports kSpent. One that the sweep deletes between the two
  // statements reports kUnknown above.
  return state->Bool(0, 0) ? store::NonceUse::kSpent : store::NonceUse::kExpired;
}

Result<void> RecordStore::PutRefreshToken(const RefreshToken& token) {
  if (!store::GoodRefreshHash(token.Hash)) return std::unexpected(Error{Error::kRefused, "refresh token hash is not 64 hex digits"});
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return PutOn(*lease, token);
}

Result<RefreshOutcome> RecordStore::UseRefreshToken(const store::RefreshRequest& request) {
  if (!store::GoodRefreshHash(request.hash)) return RefreshOutcome{};
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto family = lease->Exec(kFamilyOf, {Text(request.hash)});
  if (!family) return std::unexpected(std::move(family.error()));
  // Returning here, as on each early return below, lets the Transaction's destructor roll back,
  // which also releases any family lock taken.
  if (family->Size() == 0) return RefreshOutcome{};
  if (auto locked = lease->Exec(kLockFamily, {Text(kLockClass), Text(family->Text(0, 0))}); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // Read again under the lock: what a rotation or revocation that held it
  // before has committed.
  auto found = lease->Exec(kFindRefresh, {Text(request.hash)});
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<RefreshToken> presented;
  // Stays empty if the token was deleted while this call waited for the lock. The branches below
  // dereference it, so they rely on CheckRefresh giving kSpent and kRotated only for a token that
  // was found.
  if (found->Size() == 1) presented = TokenAt(*found, 0);
  RefreshOutcome outcome{store::CheckRefresh(presented, request), presented.value_or(RefreshToken{})};
  // A spent token presented again ends its whole family, the live successor included. This is an
  // outcome and not an error, because an error return would roll the revocation back.
  if (outcome.use == RefreshUse::kSpent) {
    if (auto revoked = lease->Exec(kRevokeFamily, {Text(presented->Family)}); !revoked) {
      return WriteFailed(std::move(revoked.error()));
    }
  } else if (outcome.use == RefreshUse::kRotated) {
    // From here the outcome carries the successor instead of the token presented. Spending the old
    // one and storing the new one commit together, so a failure between them can't leave the
    // client with neither.
    outcome.token = store::NextRefreshToken(*presented, request);
    if (auto spent = lease->Exec(kSpendRefresh, {Text(request.hash)}); !spent) return WriteFailed(std::move(spent.error()));
    if (auto put = PutOn(*lease, outcome.token); !put) return std::unexpected(std::move(put.error()));
  }
  // Reached for every outcome of the check, even when nothing was written. If the commit fails the
  // outcome is dropped, so a successor that may not be stored is not handed out.
  if (auto committed = transaction->Commit(); !committed) return WriteFailed(std::move(committed.error()));
  return outcome;
}

Result<std::vector<RefreshToken>> RecordStore::RefreshTokensOf(std::string_view user) const {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // Goes by the state column alone: a live token past its expiry is still listed until the sweep
  // deletes it.
  auto rows = lease->Exec(kRefreshOf, {Text(user)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RefreshToken> live;
  for (int i = 0; i < rows->Size(); ++i) live.push_back(TokenAt(*rows, i));
  return live;
}

Result<std::size_t> RecordStore::RevokeRefreshFamilies(store::RefreshOwner owner, std::string_view id) {
  const bool by_user = owner == store::RefreshOwner::kUser;
  // Must match the cast in the statement chosen below: text for a user, bytea for a device.
  const Param owner_id = by_user ? Text(id) : Bytes(id);
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto locked = lease->Exec(by_user ? kLockUsers : kLockDevices, {Text(kLockClass), owner_id}); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // A separate statement from the locking one, so that under PostgreSQL's default isolation it
  // gets a new snapshot and sees tokens that a rotation committed while this call waited for the
  // lock.
  auto ended = lease->Exec(by_user ? kRevokeUser : kRevokeDevice, {owner_id});
  if (!ended) return WriteFailed(std::move(ended.error()));
  if (auto committed = transaction->Commit(); !committed) return WriteFailed(std::move(committed.error()));
  return static_cast<std::size_t>(ended->Size() ? ended->Int(0, 0) : 0);
}

std::size_t RecordStore::DeleteExpiredRefreshTokens(std::int64_t now) {
  constexpr int kBatch = 5000;
  auto lease = pool_.Take();
  if (!lease) return 0;
  const std::string before = std::to_string(now), batch = std::to_string(kBatch);
  std::size_t deleted = 0;
  // Unlike the nonce sweep, this takes no advisory lock. Each statement counts the rows it deleted
  // itself, so if another server removes part of a batch first, the short count ends this loop
  // early and the rest waits for a later call.
  for (;;) {
    auto gone = lease->Exec(kDeleteRefresh, {Text(before), Text(batch)});
    if (!gone || gone->Size() == 0) break;
    const auto count = static_cast<std::size_t>(gone->Int(0, 0));
    deleted += count;
    if (count < kBatch) break;
  }
  return deleted;
}

}  // namespace postgres
