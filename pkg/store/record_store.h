// The records that requests read and write: registered devices, their key
// records, and the nonces handed out. An interface, so that the records can
// live in files (FileRecordStore), in memory for tests (MemoryRecordStore),
// or in a database shared by several servers. It speaks ids and records,
// never where a backend keeps them.
//
// Contract of every implementation:
// - A single record is replaced atomically: a concurrent reader sees the
//   whole old record or the whole new one.
// - Groups of records are not: between the writes of SaveDevice or the
//   deletions of RemoveDevice a reader may see some records of the group and
//   not others. Writes go in an order that never lets a key record name a
//   device that was never written: the device first when saving, the key
//   records first when removing.
// - Every change is seen by the next read through any store over the same
//   records.
// - Errors carry a base::Error kind that callers branch on (see each call).
#ifndef LANYARD_PKG_STORE_RECORD_STORE_H_
#define LANYARD_PKG_STORE_RECORD_STORE_H_

#include "pkg/base/error.h"
#include "pkg/store/records.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

using base::Error;
using base::Result;

// The names of the records a SaveDevice wrote, as the store names them (the
// record files: their paths), for people reading a tool's output.
struct SavedDevice {
  std::string device_record;
  std::vector<std::string> key_records;  // in the order of the keys given
};

// What one client address may take from the nonce endpoint: `rate` a second,
// up to `burst` at once.
struct NonceBudget {
  double rate = 50;
  double burst = 500;
};

// Why IssueNonce handed out no nonce.
struct NonceRefusal {
  enum Reason { kOverBudget, kFull, kFailed };
  Reason reason;
  std::chrono::seconds retry_after{0};  // kOverBudget: until the budget holds one again
  Error error{};                        // kFailed: PutNonce's error
};

// What ConsumeNonce found.
enum class NonceUse {
  kConsumed,  // live and unused: spent now, by this call alone
  kUnknown,   // never handed out by this site, or deleted since
  kExpired,   // past its TTL
  kSpent,     // used before
};

// A refresh request as the store checks it.
struct RefreshRequest {
  std::string_view hash;       // of the token presented
  std::string_view key_id;     // the device signing key id the request verified with
  std::string_view client_id;  // the client id it names
  std::string_view next_hash;  // of the token that replaces it
  std::int64_t now = 0;        // Unix seconds
  std::int64_t lifetime = 0;   // of the next token, cut to its family's end
};

// What UseRefreshToken found, and did.
enum class RefreshUse {
  kRotated,      // live and bound to the request: spent, and the next token stored
  kUnknown,      // no such token (or deleted since)
  kOtherDevice,  // bound to another device signing key: nothing changed
  kOtherClient,  // bound to another client id: nothing changed
  kRevoked,      // its family was ended
  kSpent,        // used before: its whole family is revoked now
  kExpired,      // past its own or its family's end
};

struct RefreshOutcome {
  RefreshUse use = RefreshUse::kUnknown;
  // kRotated: the next token; otherwise the token presented (empty when
  // unknown).
  RefreshToken token;
};

// Whose refresh token families RevokeRefreshFamilies ends.
enum class RefreshOwner { kUser, kDevice };

// How long a refresh token record is kept after its own end (never past its
// family's): an expired or spent token presented within that time is named
// as such, and a spent one still revokes its family; later it is unknown.
inline constexpr std::int64_t kRefreshKeptAfterExpiry = 86400;

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The key record of `key_id` (standard Base64, as a request token names
  // it). kRefused for an id that is not standard Base64 of at least one
  // byte; kMissing; kUnreadable; kMalformed.
  virtual Result<KeyID> FindKey(std::string_view key_id) const = 0;

  // The device record of `device`. kRefused for an id holding "/" or NUL;
  // kMissing; kUnreadable; kMalformed.
  virtual Result<Device> LoadDevice(std::string_view device) const = 0;

  // Writes the device record, then the key records in the order given, each
  // replacing a record already there. Every key must name `device` and every
  // id pass the rules, else nothing is written (kRefused). A failed write
  // ends the operation with kWriteFailed, keeping what was written before it.
  // `device_saved`, when set, runs between the device record and the key
  // records. Returns the names of the records written.
  virtual Result<SavedDevice> SaveDevice(const Device& device, std::span<const KeyID> keys,
                                         const std::function<void()>& device_saved = {}) = 0;

  // SaveDevice for a registration by the owner that `device` names (Issuer,
  // Subject): kForbidden, naming the device ids, when a record it would
  // replace belongs to another owner (the device record, or a key record
  // whose device record does). Records without an owner, key records whose
  // device is gone, and the owner's own records are replaced; a key id thus
  // moves between devices of one owner. A record that can't be read fails
  // the registration with its error. Registrations through one store run
  // one at a time, so two owners racing for a record can't both pass.
  virtual Result<SavedDevice> RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                             const std::function<void()>& device_saved = {}) = 0;

  // The device ids, in byte order.
  virtual Result<std::vector<std::string>> ListDevices() const = 0;

  // The key records that name `device`; those that can't be read are left out.
  virtual Result<std::vector<KeyID>> KeysOf(std::string_view device) const = 0;

  // Deletes the key records that name `device`, then its device record, so
  // that no new request finds a key of a device half removed. Returns the
  // names of the records deleted, key records first. kMissing when there was
  // nothing to delete; kRefused for a bad id.
  virtual Result<std::vector<std::string>> RemoveDevice(std::string_view device) = 0;

  // Stores a nonce record (kRefused when `record.Nonce` is not the standard
  // Base64 of 32 bytes).
  virtual Result<void> PutNonce(const Nonce& record) = 0;

  // Deletes the nonce records whose TTL is before `now` (Unix seconds);
  // returns how many.
  virtual std::size_t DeleteExpiredNonces(std::int64_t now) = 0;

  // How many nonce records there are, live or expired but not yet deleted,
  // across every server that shares the records. Cheap enough for every
  // nonce request.
  virtual std::size_t NonceCount() = 0;

  // Whether the records can be reached now, for the health check that takes
  // a server out of its load balancer: a backend that can lose its records
  // (a database gone) answers false until it has them again. Answers from
  // what the backend last saw, without waiting: the health check calls it on
  // an I/O thread. Record files are always there.
  virtual bool Reachable() { return true; }

  // Whether calls may wait on another machine (a database over the
  // network), so that the routes that use the store must run on handler
  // threads rather than on the I/O threads. Record files answer from the
  // local disk.
  virtual bool MayWait() const { return false; }

  // Whether FindKey of `key_id` and LoadDevice of the device its record
  // names would answer now from memory, without waiting. A store that never
  // waits always does; one that keeps what it read does while it keeps both.
  virtual bool Holds([[maybe_unused]] std::string_view key_id) const { return !MayWait(); }
  // Spends the nonce record of `nonce` when it is live at `now` (Unix
  // seconds) and unused. Of any number of calls for one nonce, across every
  // server sharing the records, exactly one finds it kConsumed. A spent
  // record is kept (and counted) until its TTL passes and the sweep deletes
  // it. A nonce that is not 32 bytes of standard Base64 is kUnknown.
  virtual Result<NonceUse> ConsumeNonce(std::string_view nonce, std::int64_t now) = 0;

  // Stores the first token of a new family (kRefused for a hash that is not
  // 64 lower-case hex digits).
  virtual Result<void> PutRefreshToken(const RefreshToken& token) = 0;

  // Checks the token `request.hash` names, in this order: unknown, another
  // device signing key, another client id, revoked, spent (which revokes
  // its family), expired. A token that passes is spent, and the next token
  // of its family is stored live (Issued now, Expires now + lifetime but not
  // past FamilyExpires) as one step: of requests racing with one token, one
  // rotates it and the others find it spent. Revocations do not interleave
  // with a rotation of the same family.
  virtual Result<RefreshOutcome> UseRefreshToken(const RefreshRequest& request) = 0;

  // The live tokens of `user` (one a family), in the order of their families.
  virtual Result<std::vector<RefreshToken>> RefreshTokensOf(std::string_view user) const = 0;

  // Ends every family of the user, or of the device (its device record's id),
  // that has a token not yet revoked; returns how many.
  virtual Result<std::size_t> RevokeRefreshFamilies(RefreshOwner owner, std::string_view id) = 0;

  // Deletes the refresh token records past their family's end, or more than
  // kRefreshKeptAfterExpiry past their own; returns how many.
  virtual std::size_t DeleteExpiredRefreshTokens(std::int64_t now) = 0;

  // Takes one nonce from the budget of the client at `remote_addr` (counted
  // by ratelimit::ClientKey), at the rate and burst the store was made with.
  // When it is spent: the whole seconds until it holds one again.
  virtual std::expected<void, std::chrono::seconds> TakeNonceBudget(std::string_view remote_addr) = 0;

  using NonceIssued = std::move_only_function<void(std::expected<void, NonceRefusal>)>;

  // The nonce route's work for the client at `remote_addr`: takes a nonce
  // from its budget (kOverBudget), checks that fewer than `most` nonce
  // records are kept (kFull), and stores `record` (kFailed), stopping at the
  // first step that refuses. `issued` is called once with the outcome:
  // before the call returns, or, by a store whose calls may wait, later on a
  // thread of the store's, so that the caller never waits. Written here over
  // the three calls above; a backend whose calls each cross a network may do
  // all three at once.
  virtual void IssueNonce(std::string_view remote_addr, const Nonce& record, std::size_t most, NonceIssued issued);
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_RECORD_STORE_H_
