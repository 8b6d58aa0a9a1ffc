// The service's signing keys in the database (table signing_keys of
// schema.h), one row a role: the store::SigningKeys contract, shared by
// every server of a site.
//
// Current makes the current key when there is none, printing "No flat file
// JWKS stored, creating one"; two servers doing so at once store one key
// (the first insert wins, the other reads it back and returns it). When the
// key is there it prints "jwks file exists. reading", as the file store
// does. Stage, Activate and Retire each run as one transaction that holds
// kRotationLock: readers see the ring before the step or after it, and two
// servers or tools stepping at once take turns, the second seeing what the
// first did. With a Changes, Current keeps the key it read until a signing
// key changes (see KeptRecords); every write here announces itself. A
// database that
// can't be reached is kUnavailable; other failures are kUnreadable (reads)
// or kWriteFailed (writes). Location names "database: signing key <role>".
//
// An encryption key ring (store::KeyUse::kEncryption) keeps its rows in the
// same table under roles of its own, "encryption-current", "-next" and
// "-previous", so that it needs nothing of the schema; Location names
// "database: encryption key <role>".
#ifndef LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_
#define LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_

#include "pkg/postgres/changes.h"
#include "pkg/postgres/kept_records.h"
#include "pkg/postgres/pool.h"
#include "pkg/store/signing_keys.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace postgres {

class SigningKeys final : public store::SigningKeys {
 public:
  // `pool` and `changes` (none: nothing is kept) outlive the keys.
  explicit SigningKeys(Pool& pool, store::KeyUse use = store::KeyUse::kSigning, Changes* changes = nullptr)
      : store::SigningKeys(use), pool_(pool), changes_(changes), kept_(changes, 1) {}

  Result<protocol::SigningKey> Current() override;
  // While the current key is kept.
  bool HoldsCurrent() override { return kept_.Find("current").has_value(); }
  std::string Location(store::KeyRole role) const override;
  Result<protocol::SigningKey> Stage() override;
  Result<store::KeyRing> Activate() override;
  Result<protocol::SigningKey> Retire() override;

 protected:
  Result<std::optional<protocol::SigningKey>> Read(store::KeyRole role) const override;
  Result<void> Write(store::KeyRole role, const protocol::SigningKey& key) override;
  Result<void> Delete(store::KeyRole role) override;

 private:
  // Runs one of the rotation's steps (written once in store::SigningKeys)
  // in a transaction that holds kRotationLock: Read, Write and Delete on
  // this thread go to the transaction's connection meanwhile.
  template <typename T>
  Result<T> InRotation(const std::function<Result<T>()>& step);
  // The table row of `role` for this ring's use.
  std::string Row(store::KeyRole role) const;
  // The rotation's connection when the calling thread is in one.
  Lease* RotationLease() const;
  void Wrote() const;

  Pool& pool_;
  Changes* const changes_;
  KeptRecords<protocol::SigningKey> kept_;
  std::mutex rotation_mu_;  // one step at a time in this process
  std::atomic<std::thread::id> rotating_;
  Lease* rotation_ = nullptr;  // used only by the thread rotating_ names
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_
