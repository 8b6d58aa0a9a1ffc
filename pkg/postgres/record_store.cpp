/*
 * Keeps device records, key records and nonces as rows in PostgreSQL, each call borrowing a pooled
 * connection for as long as it needs one. The helpers that take a Lease work on a connection the
 * caller already holds, so the same reads and writes serve a lone statement and a transaction.
 * FindKey and LoadDevice look in the kept copies first; the calls that change those records tell
 * Changes once the write or its commit has been tried. Nonces bypass the copies: their statements
 * keep a count per slot in step with the rows, and IssueNonce hands its work to the batches.
 */
#include "pkg/postgres/record_store.h"

#include "pkg/base/print.h"
#include "pkg/postgres/schema.h"
#include "pkg/ratelimit/ratelimit.h"
#include "pkg/store/owner_check.h"
#include "pkg/store/record_names.h"
#include "protocol/base64.h"

#include <algorithm>
#include <cmath>

namespace postgres {
namespace {

using store::Device;
using store::KeyID;
using store::Nonce;
using store::SavedDevice;

constexpr Statement kLoadDevice{"load_device", "SELECT record FROM devices WHERE id = $1::bytea"};
constexpr Statement kFindKey{"find_key", "SELECT record FROM key_records WHERE key_id = $1::text"};
// Every write of a device or key record tells the servers that keep them
// (see Changes), in the write's own transaction.
constexpr Statement kPutDevice{"put_device", LANYARD_POSTGRES_ANNOUNCED(
                               "INSERT INTO devices (id, record) VALUES ($1::bytea, $2::bytea) "
                               "ON CONFLICT (id) DO UPDATE SET record = EXCLUDED.record RETURNING (xmax <> 0)")};
// xmax is 0 in a row just inserted and nonzero in one that the conflict clause updated, so the
// returned column is true when a record was replaced; Put reads it from there.
constexpr Statement kPutKey{"put_key", LANYARD_POSTGRES_ANNOUNCED(
                            "INSERT INTO key_records (key_id, device, record) VALUES ($1::text, $2::bytea, $3::bytea) "
                            "ON CONFLICT (key_id) DO UPDATE SET device = EXCLUDED.device, record = EXCLUDED.record "
                            "RETURNING (xmax <> 0)")};
// A bytea column sorts byte by byte, so the order of the ids does not depend on the database's
// locale.
constexpr Statement kListDevices{"list_devices", "SELECT id FROM devices ORDER BY id"};
constexpr Statement kKeysOf{"keys_of",
                            "SELECT record FROM key_records WHERE device = $1::bytea ORDER BY key_id COLLATE \"C\""};
// RETURNING gives RemoveDevice the names of what was deleted without a separate read that could
// disagree with the delete.
constexpr Statement kDeleteKeys{"delete_keys", LANYARD_POSTGRES_ANNOUNCED(
                                "DELETE FROM key_records WHERE device = $1::bytea RETURNING key_id")};
constexpr Statement kDeleteDevice{"delete_device",
                                  LANYARD_POSTGRES_ANNOUNCED("DELETE FROM devices WHERE id = $1::bytea RETURNING id")};
// This lock waits for its holder and is released when the transaction ends, so it must run inside
// one: on its own it would be gone as soon as the statement finished.
constexpr Statement kRegistrationLockOf{"registration_lock", "SELECT pg_advisory_xact_lock($1::bigint)"};
// The count rises in the same statement that inserts, and only for a new row (xmax = 0): putting
// one nonce twice adds 1 to its slot, not 2. A conflict leaves the row's slot alone, which agrees
// with $3 because ColumnsOf derives the slot from the nonce itself.
constexpr Statement kPutNonce{
    "put_nonce",
    "WITH put AS (INSERT INTO nonces (nonce, ttl, slot, record) VALUES ($1::text, $2::bigint, $3::smallint, $4::bytea) "
    "ON CONFLICT (nonce) DO UPDATE SET ttl = EXCLUDED.ttl, record = EXCLUDED.record RETURNING (xmax = 0) AS added) "
    "UPDATE nonce_count SET n = n + 1 WHERE slot = $3::smallint AND (SELECT added FROM put)"};
constexpr Statement kSweepLockOf{"sweep_lock", "SELECT pg_try_advisory_lock($1::bigint)"};
constexpr Statement kSweepUnlock{"sweep_unlock", "SELECT pg_advisory_unlock($1::bigint)"};
// One batch of expired nonces ($2 at most), so that a long backlog is
// deleted in statements that each end well within the time limit.
constexpr Statement kDeleteNonces{
    "delete_nonces",
    "WITH gone AS (DELETE FROM nonces WHERE nonce IN "
    "(SELECT nonce FROM nonces WHERE ttl < $1::bigint LIMIT $2::integer) RETURNING slot), "
    "counted AS (SELECT slot, count(*) AS c FROM gone GROUP BY slot), "
    "fixed AS (UPDATE nonce_count SET n = n - counted.c FROM counted WHERE nonce_count.slot = counted.slot) "
    "SELECT coalesce(sum(c), 0) FROM counted"};
// A client idle for $1 seconds has a full bucket again, and a client without a row starts from a
// full one too (see kTakeBudget), so dropping the row changes nothing for that client.
constexpr Statement kDropRefilled{
    "drop_refilled_budgets",
    "DELETE FROM nonce_budgets WHERE refilled < statement_timestamp() - make_interval(secs => $1::float8)"};
constexpr Statement kNonceCount{"nonce_count", "SELECT coalesce(sum(n), 0) FROM nonce_count"};
// A token taken from the client's bucket ($1) when it holds one.
constexpr Statement kTakeBudget{
    "take_budget",
    "INSERT INTO nonce_budgets AS b (client, tokens, refilled, taken) "
    "VALUES ($1::text, $3::float8 - 1, statement_timestamp(), $3::float8 >= 1) "
    "ON CONFLICT (client) DO UPDATE SET "
    "tokens = CASE WHEN " LANYARD_POSTGRES_REFILLED " >= 1 THEN " LANYARD_POSTGRES_REFILLED " - 1 "
    "ELSE " LANYARD_POSTGRES_REFILLED " END, "
    "refilled = GREATEST(b.refilled, statement_timestamp()), "
    "taken = " LANYARD_POSTGRES_REFILLED " >= 1 "
    "RETURNING taken, tokens"};

std::unexpected<Error> Fail(Error::Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

// A statement's failure as a write's: kUnavailable stays, the rest is kWriteFailed.
std::unexpected<Error> WriteFailed(Error error) {
  if (error.kind != Error::kUnavailable) error.kind = Error::kWriteFailed;
  return std::unexpected(std::move(error));
}

// Takes the record from the first column of the first row, so a query used with it must select the
// record there. No row is kMissing; bytes that don't unmarshal are kMalformed.
template <typename Record>
Result<Record> Decode(const Rows& rows, const std::string& what) {
  if (rows.Size() == 0) return Fail(Error::kMissing, "no " + what);
  Record record;
  if (auto read = store::Unmarshal(rows.Bytes(0, 0), record); !read) {
    return Fail(Error::kMalformed, what + ": " + read.error());
  }
  return record;
}

// Reads the database directly, past the kept copies, on the caller's connection. RegisterDevice
// depends on both: its lookups must run inside its own transaction.
Result<Device> LoadDeviceOn(Lease& lease, std::string_view device) {
  if (!store::GoodDeviceID(device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  auto rows = lease.Exec(kLoadDevice, {Bytes(device)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Decode<Device>(*rows, "device " + base::EscapeControls(device));
}

Result<KeyID> FindKeyOn(Lease& lease, std::string_view key_id) {
  if (!store::GoodKeyID(key_id)) return Fail(Error::kRefused, "illegal base64 data in key id");
  auto rows = lease.Exec(kFindKey, {Text(key_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Decode<KeyID>(*rows, "key " + std::string(key_id));
}

// The names a save writes, once the ids pass the rules.
Result<SavedDevice> NamesOf(const Device& device, std::span<const KeyID> keys) {
  if (!store::GoodDeviceID(device.Device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  SavedDevice saved{"device " + device.Device, {}};
  for (const KeyID& key : keys) {
    // All the keys are checked before the caller writes anything, so one bad key refuses the whole
    // save instead of leaving part of it behind.
    if (key.Device != device.Device) return Fail(Error::kRefused, "key id " + key.KeyID + " names another device");
    if (!store::GoodKeyID(key.KeyID)) return Fail(Error::kRefused, "key id " + key.KeyID + " is not standard Base64");
    saved.key_records.push_back("key " + key.KeyID);
  }
  return saved;
}

// Writes one record; prints "Removing file" when it replaced one.
Result<void> Put(Lease& lease, const Statement& statement, std::initializer_list<Param> params) {
  auto rows = lease.Exec(statement, params);
  if (!rows) return WriteFailed(std::move(rows.error()));
  if (rows->Size() && rows->Bool(0, 0)) base::Println("Removing file");
  return {};
}

Result<void> PutDeviceOn(Lease& lease, const Device& device) {
  // A Param holds only a view. The temporary passed here lives until the end of the full
  // expression, which covers the Exec inside Put; a Param stored in a local first would dangle.
  return Put(lease, kPutDevice, {Bytes(device.Device), Bytes(store::Marshal(device))});
}

Result<void> PutKeyOn(Lease& lease, const KeyID& key) {
  return Put(lease, kPutKey, {Text(key.KeyID), Bytes(key.Device), Bytes(store::Marshal(key))});
}

}  // namespace

// Two key records for each of as many devices as a large site has.
constexpr std::size_t kKeptDevices = 8192;

// The budget goes to two users that must agree: the batches behind IssueNonce, and this object for
// TakeNonceBudget and the sweep's refill time.
RecordStore::RecordStore(Pool& pool, store::NonceBudget budget, Changes* changes)
    : pool_(pool),
      budget_(budget),
      changes_(changes),
      keys_(changes, 2 * kKeptDevices),
      devices_(changes, kKeptDevices),
      nonces_(pool, budget) {}

void RecordStore::Wrote() const {
  if (changes_) changes_->Changed();
}

Result<KeyID> RecordStore::FindKey(std::string_view key_id) const {
  if (!store::GoodKeyID(key_id)) return Fail(Error::kRefused, "illegal base64 data in key id");
  if (auto kept = keys_.Find(key_id)) return *std::move(kept);
  // The epoch must be taken before the query. Taken afterwards, it could already include a change
  // that arrived while the query ran, and the older record would be kept as if it were current.
  const std::uint64_t read_at = keys_.Epoch();
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto found = FindKeyOn(*lease, key_id);
  // Failures are not kept, a missing key included, so a key registered later is found by the next
  // call.
  if (found) keys_.Keep(key_id, *found, read_at);
  return found;
}

// Answers whether FindKey, and LoadDevice for the key's device, would both return without waiting
// on the database. A kept key whose device record is not kept gives false. A device id that
// LoadDevice refuses counts as held, since that refusal needs no read either.
bool RecordStore::Holds(std::string_view key_id) const {
  // A key id that FindKey refuses is refused without a read.
  if (!store::GoodKeyID(key_id)) return true;
  auto key = keys_.Find(key_id);
  return key && (!store::GoodDeviceID(key->Device) || devices_.Find(key->Device));
}

Result<Device> RecordStore::LoadDevice(std::string_view device) const {
  if (!store::GoodDeviceID(device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  if (auto kept = devices_.Find(device)) return *std::move(kept);
  const std::uint64_t read_at = devices_.Epoch();
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto found = LoadDeviceOn(*lease, device);
  if (found) devices_.Keep(device, *found, read_at);
  return found;
}

Result<SavedDevice> RecordStore::SaveDevice(const Device& device, std::span<const KeyID> keys,
                                            const std::function<void()>& device_saved) {
  auto saved = NamesOf(device, keys);
  if (!saved) return saved;
  {
    // The inner scope ends this lease before `device_saved` runs. With a pool of one connection, a
    // callback that reads the store would otherwise wait for the connection its own caller holds,
    // until take_timeout.
    auto lease = pool_.Take();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto put = PutDeviceOn(*lease, device);
    // Announced before the result is looked at: a connection lost just after the server committed
    // reports a failure although the row has changed.
    Wrote();
    if (!put) return std::unexpected(std::move(put.error()));
  }
  // The connection is back in the pool: `device_saved` may read through
  // this store.
  if (device_saved) device_saved();
  if (keys.empty()) return saved;
  // A failure from here on leaves the device record saved, and the keys written before it too; the
  // caller gets an error, not a list of what was stored.
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  for (const KeyID& key : keys) {
    auto put = PutKeyOn(*lease, key);
    Wrote();
    if (!put) return std::unexpected(std::move(put.error()));
  }
  return saved;
}

Result<SavedDevice> RecordStore::RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                                const std::function<void()>& device_saved) {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // Declared after the lease, so it is destroyed first: on each early return below, the ROLLBACK
  // runs while the connection is still held, and only then does the connection go back to the
  // pool.
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string lock = std::to_string(kRegistrationLock);
  // Taken before the first lookup, so that the owner check reads what an earlier holder of the
  // lock has committed.
  if (auto locked = lease->Exec(kRegistrationLockOf, {Text(lock)}); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // The lookups use this lease rather than FindKey and LoadDevice, which could answer from a copy
  // older than the lock, and would take a second connection while this one is held.
  const store::OwnerLookup lookup{[&](std::string_view id) { return LoadDeviceOn(*lease, id); },
                                  [&](std::string_view id) { return FindKeyOn(*lease, id); }};
  if (auto allowed = store::CheckOwner(lookup, device, keys); !allowed) return std::unexpected(std::move(allowed.error()));
  auto saved = NamesOf(device, keys);
  if (!saved) return saved;
  if (auto put = PutDeviceOn(*lease, device); !put) return std::unexpected(std::move(put.error()));
  // The device row is not committed yet: a read on another connection does not see it, and a
  // failure further down undoes it although the callback has run.
  if (device_saved) device_saved();
  for (const KeyID& key : keys) {
    if (auto put = PutKeyOn(*lease, key); !put) return std::unexpected(std::move(put.error()));
  }
  auto committed = transaction->Commit();
  // As in SaveDevice, a commit that reports failure may still have taken effect, so the change is
  // announced either way.
  Wrote();
  if (!committed) return WriteFailed(std::move(committed.error()));
  return saved;
}

Result<std::vector<std::string>> RecordStore::ListDevices() const {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto rows = lease->Exec(kListDevices);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> ids;
  for (int i = 0; i < rows->Size(); ++i) ids.push_back(rows->Bytes(i, 0));
  return ids;
}

Result<std::vector<KeyID>> RecordStore::KeysOf(std::string_view device) const {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto rows = lease->Exec(kKeysOf, {Bytes(device)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<KeyID> keys;
  for (int i = 0; i < rows->Size(); ++i) {
    KeyID key;
    // A record that can't be decoded, or that names a device other than its row's column, is left
    // out without an error, so one bad row doesn't hide the others.
    if (store::Unmarshal(rows->Bytes(i, 0), key) && key.Device == device) keys.push_back(std::move(key));
  }
  return keys;
}

Result<std::vector<std::string>> RecordStore::RemoveDevice(std::string_view device) {
  if (!store::GoodDeviceID(device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto keys = lease->Exec(kDeleteKeys, {Bytes(device)});
  if (!keys) return WriteFailed(std::move(keys.error()));
  auto devices = lease->Exec(kDeleteDevice, {Bytes(device)});
  if (!devices) return WriteFailed(std::move(devices.error()));
  // Missing means that neither table had a row. Key records left without a device record are still
  // removed and reported.
  if (keys->Size() == 0 && devices->Size() == 0) return Fail(Error::kMissing, "no device " + std::string(device));
  auto committed = transaction->Commit();
  Wrote();
  if (!committed) return WriteFailed(std::move(committed.error()));
  std::vector<std::string> ids;
  for (int i = 0; i < keys->Size(); ++i) ids.emplace_back(keys->Text(i, 0));
  // DELETE ... RETURNING promises no order, so the ids are sorted here. With keys B and A the
  // result is "key A", "key B", then the device, which is named only if its row existed.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> removed;
  for (const std::string& id : ids) removed.push_back("key " + id);
  if (devices->Size()) removed.push_back("device " + std::string(device));
  return removed;
}

namespace {

// A nonce record's columns as statement parameters: nonce, ttl, slot, record.
struct NonceColumns {
  int slot;
  std::string record;
};

// The slot is the nonce's first byte modulo 16: 0xAB is 171, which gives slot 11. Spreading the
// count over slots keeps concurrent inserts from all queueing on one row's lock. The cast matters
// where char is signed: 0xAB would read as -85 and give -5.
Result<NonceColumns> ColumnsOf(const Nonce& record) {
  const auto bytes = protocol::DecodeBase64Std(record.Nonce);
  if (!bytes || bytes->size() != store::kNonceBytes) {
    return Fail(Error::kRefused, "nonce is not 32 bytes in standard Base64");
  }
  return NonceColumns{static_cast<unsigned char>((*bytes)[0]) % 16, store::Marshal(record)};
}

}  // namespace

// Stores the nonce with a statement of its own. Unlike IssueNonce it takes nothing from a client's
// budget, checks no maximum, and gives its outcome by returning.
Result<void> RecordStore::PutNonce(const Nonce& record) {
  auto columns = ColumnsOf(record);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const std::string ttl = std::to_string(record.TTL), slot = std::to_string(columns->slot);
  if (auto put = lease->Exec(kPutNonce, {Text(record.Nonce), Text(ttl), Text(slot), Bytes(columns->record)});
      !put) {
    return WriteFailed(std::move(put.error()));
  }
  return {};
}

void RecordStore::IssueNonce(std::string_view remote_addr, const Nonce& record, std::size_t most,
                             NonceIssued issued) {
  auto columns = ColumnsOf(record);
  if (!columns) {
    // A malformed nonce is answered through the callback at once, on the caller's thread, before
    // anything is queued.
    return issued(std::unexpected(store::NonceRefusal{.reason = store::NonceRefusal::kFailed, .error = columns.error()}));
  }
  // The client key is made the same way as in TakeNonceBudget, so both ways of asking draw on one
  // bucket.
  nonces_.Issue({.client = ratelimit::ClientKey(remote_addr),
                 .nonce = record.Nonce,
                 .ttl = record.TTL,
                 .slot = columns->slot,
                 .record = std::move(columns->record),
                 .most = most},
                std::move(issued));
}

std::size_t RecordStore::DeleteExpiredNonces(std::int64_t now) {
  constexpr int kBatch = 5000;
  auto lease = pool_.Take();
  if (!lease) return 0;
  // A session lock: it is held across the batches, and goes with the
  // session should this connection be lost on the way.
  const std::string lock = std::to_string(kSweepLock);
  // A session lock must be released on the connection that took it, so the whole sweep stays on
  // this lease. Returned to the pool still holding the lock, the connection would keep other
  // servers from sweeping.
  auto locked = lease->Exec(kSweepLockOf, {Text(lock)});
  if (!locked || locked->Size() == 0 || !locked->Bool(0, 0)) return 0;  // another server sweeps
  std::size_t deleted = 0;
  const std::string before = std::to_string(now), batch = std::to_string(kBatch);
  for (;;) {
    auto gone = lease->Exec(kDeleteNonces, {Text(before), Text(batch)});
    // A failed batch ends the loop but not the function: the batches before it are committed and
    // stay counted, and the unlock is still tried.
    if (!gone || gone->Size() == 0) break;
    const std::int64_t count = gone->Int(0, 0);
    deleted += static_cast<std::size_t>(count);
    // A short batch means no more were found: 12,000 expired nonces go as 5000, 5000 and 2000.
    // Exactly 10,000 take a third statement that deletes none.
    if (count < kBatch) break;
  }
  // The seconds an empty bucket needs to fill: a burst of 10 at 0.5 a second takes 20. A rate of 0
  // would divide by zero, so rows idle for a day are dropped instead.
  const double refill = budget_.rate > 0 ? budget_.burst / budget_.rate : 86400;
  (void)lease->Exec(kDropRefilled, {Text(Number(refill))});
  (void)lease->Exec(kSweepUnlock, {Text(lock)});
  return deleted;
}

std::size_t RecordStore::NonceCount() {
  auto lease = pool_.Take();
  if (!lease) return 0;
  auto rows = lease->Exec(kNonceCount);
  if (!rows || rows->Size() == 0) return 0;
  // Clamped before the cast, because a sum of -1 would turn into an enormous unsigned count.
  return static_cast<std::size_t>(std::max<std::int64_t>(rows->Int(0, 0), 0));
}

bool RecordStore::Reachable() { return pool_.Reachable(); }

std::expected<void, std::chrono::seconds> RecordStore::TakeNonceBudget(std::string_view remote_addr) {
  auto lease = pool_.Take();
  if (!lease) return {};
  const std::string rate = Number(budget_.rate), burst = Number(budget_.burst);
  // With a burst of 10, a new client's row is stored with 9 tokens and `taken` true. A client
  // whose bucket has refilled to 0.4 keeps its 0.4 and gets `taken` false, so a refusal costs no
  // tokens; the wait is then worked out from the tokens returned.
  auto rows = lease->Exec(kTakeBudget, {Text(ratelimit::ClientKey(remote_addr)), Text(rate), Text(burst)});
  if (!rows || rows->Size() == 0 || rows->Bool(0, 0)) return {};
  return std::unexpected(UntilRefilled(rows->Double(0, 1), budget_));
}

}  // namespace postgres
