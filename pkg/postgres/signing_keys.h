// The service's signing keys in the database (table signing_keys of
// schema.h), one row a role: the store::SigningKeys contract, shared by
// every server of a site.
//
// Current makes the current key when there is none, printing "No flat file
// JWKS stored, creating one"; two servers doing so at once store one key
// (the first insert wins, the other reads it back and returns it). When the
// key is there it prints "jwks file exists. reading", as the file store
// does. Activate runs as one transaction that holds kRotationLock, so
// readers see the ring before the rotation or after it. A database that
// can't be reached is kUnavailable; other failures are kUnreadable (reads)
// or kWriteFailed (writes). Location names "database: signing key <role>".
//
// An encryption key ring (store::KeyUse::kEncryption) keeps its rows in the
// same table under roles of its own, "encryption-current", "-next" and
// "-previous", so that it needs nothing of the schema; Location names
// "database: encryption key <role>".
#ifndef LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_
#define LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_

#include "pkg/postgres/pool.h"
#include "pkg/store/signing_keys.h"

namespace postgres {

class SigningKeys final : public store::SigningKeys {
 public:
  // `pool` outlives the keys.
  explicit SigningKeys(Pool& pool, store::KeyUse use = store::KeyUse::kSigning)
      : store::SigningKeys(use), pool_(pool) {}

  Result<protocol::SigningKey> Current() override;
  std::string Location(store::KeyRole role) const override;
  Result<store::KeyRing> Activate() override;

 protected:
  Result<std::optional<protocol::SigningKey>> Read(store::KeyRole role) const override;
  Result<void> Write(store::KeyRole role, const protocol::SigningKey& key) override;
  Result<void> Delete(store::KeyRole role) override;

 private:
  // The table row of `role` for this ring's use.
  std::string Row(store::KeyRole role) const;

  Pool& pool_;
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_SIGNING_KEYS_H_
