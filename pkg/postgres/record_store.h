// The records in a PostgreSQL database shared by every server of a site: the
// store::RecordStore contract, its error kinds and the file store's naming
// rules (pkg/store/record_names.h), over the tables of schema.h, which
// Migrate must have made.
//
// Beyond the contract:
// - Every call that can't reach the database fails with kUnavailable (see
//   Pool). Other failures of reads are kUnreadable, of writes kWriteFailed.
// - A record a save replaces prints "Removing file", the device record's
//   and then each key record's in the order written, as the file store
//   prints it, so that the log reads the same whichever store is used.
// - Record names are "device <id>" and "key <id>".
// - SaveDevice writes each record in a statement of its own (what was
//   written before a failure stays). RegisterDevice runs the owner check and
//   every write in one transaction that holds kRegistrationLock, so that two
//   servers can't both pass the check for one record; its `device_saved`
//   runs inside that transaction.
// - DeleteExpiredNonces sweeps only on the server that gets kSweepLock
//   without waiting: one sweep at a time site-wide, the others return 0. It
//   also drops the budgets of clients that have been quiet long enough to
//   have refilled.
// - Reachable is the pool's: false from a connection that can't be made or
//   is lost until the database answers again.
// - With a Changes, FindKey and LoadDevice keep what they read (see
//   KeptRecords): a token request then reads its device's records from
//   memory until any server or tool changes a device, a key record or a
//   signing key, which every write here announces (see Changes). Without
//   one (a tool's short run) every call reads the database.
// - MayWait: calls wait on the database, so the routes that use the store
//   run on handler threads, or answer later (IssueNonce), or, for a token
//   request whose records are kept, on the I/O thread (Holds).
// - NonceCount is the count kept by the statements that insert and delete
//   nonces (see schema.h); 0 when the database can't be reached.
// - TakeNonceBudget takes from a token bucket per client kept in the
//   database, so every server draws on the same budget. IssueNonce takes
//   it, checks the count and stores the nonce in one statement, for many
//   requests at once (see NonceBatches). When the database
//   can't be reached the request is let through: the nonce it asks for then
//   can't be stored either, and that failure is the one reported.
#ifndef LANYARD_PKG_POSTGRES_RECORD_STORE_H_
#define LANYARD_PKG_POSTGRES_RECORD_STORE_H_

#include "pkg/postgres/changes.h"
#include "pkg/postgres/kept_records.h"
#include "pkg/postgres/nonce_batches.h"
#include "pkg/postgres/pool.h"
#include "pkg/store/record_store.h"

namespace postgres {

class RecordStore final : public store::RecordStore {
 public:
  // `pool` and `changes` (none: nothing is kept) outlive the store.
  RecordStore(Pool& pool, store::NonceBudget budget, Changes* changes = nullptr);

  Result<store::KeyID> FindKey(std::string_view key_id) const override;
  Result<store::Device> LoadDevice(std::string_view device) const override;
  Result<store::SavedDevice> SaveDevice(const store::Device& device, std::span<const store::KeyID> keys,
                                        const std::function<void()>& device_saved = {}) override;
  Result<store::SavedDevice> RegisterDevice(const store::Device& device, std::span<const store::KeyID> keys,
                                            const std::function<void()>& device_saved = {}) override;
  Result<std::vector<std::string>> ListDevices() const override;
  // In the order of their ids.
  Result<std::vector<store::KeyID>> KeysOf(std::string_view device) const override;
  Result<std::vector<std::string>> RemoveDevice(std::string_view device) override;
  Result<void> PutNonce(const store::Nonce& record) override;
  std::size_t DeleteExpiredNonces(std::int64_t now) override;
  std::size_t NonceCount() override;
  // Pool::Reachable.
  bool Reachable() override;
  bool MayWait() const override { return true; }
  std::expected<void, std::chrono::seconds> TakeNonceBudget(std::string_view remote_addr) override;
  // Through NonceBatches, the outcome given on its writer's thread:
  // committed without waiting for the database's disk
  // (Lease::ExecLazyCommit), as a nonce lives five minutes and one lost in a
  // crash of the database costs its Mac a new nonce.
  void IssueNonce(std::string_view remote_addr, const store::Nonce& record, std::size_t most,
                  NonceIssued issued) override;
  // While KeptRecords keep the key record and its device record.
  bool Holds(std::string_view key_id) const override;

  // In refresh_tokens.cpp. Never from a copy: each call asks the database.
  // UseRefreshToken and RevokeRefreshFamilies run in one transaction that
  // holds a transaction advisory lock (kRefreshLockClass, hashtext of the
  // family) for each family they touch, so that a rotation and a revocation
  // of one family on two servers do not interleave.
  Result<store::NonceUse> ConsumeNonce(std::string_view nonce, std::int64_t now) override;
  Result<void> PutRefreshToken(const store::RefreshToken& token) override;
  Result<store::RefreshOutcome> UseRefreshToken(const store::RefreshRequest& request) override;
  Result<std::vector<store::RefreshToken>> RefreshTokensOf(std::string_view user) const override;
  Result<std::size_t> RevokeRefreshFamilies(store::RefreshOwner owner, std::string_view id) override;
  std::size_t DeleteExpiredRefreshTokens(std::int64_t now) override;

 private:
  // Tells Changes of a write committed here.
  void Wrote() const;

  Pool& pool_;
  const store::NonceBudget budget_;
  Changes* const changes_;
  mutable KeptRecords<store::KeyID> keys_;
  mutable KeptRecords<store::Device> devices_;
  NonceBatches nonces_;
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_RECORD_STORE_H_
