/*
 * Keeps a ring of keys as rows of one table and runs the ring's steps as transactions. Current
 * answers from the kept key, then from the table, and otherwise makes a key. Stage, Activate and
 * Retire go through InRotation, which lends its connection to Read, Write and Delete on the same
 * thread; outside a rotation these take a lease of their own. Writes are announced once they have
 * run, those of a rotation together after its commit.
 */
#include "pkg/postgres/signing_keys.h"

#include "pkg/base/print.h"
#include "pkg/postgres/schema.h"
#include "pkg/store/records.h"

namespace postgres {
namespace {

using store::KeyRole;

constexpr Statement kRead{"signing_key_read", "SELECT record FROM signing_keys WHERE role = $1::text"};
constexpr Statement kWrite{"signing_key_write", LANYARD_POSTGRES_ANNOUNCED(
                           "INSERT INTO signing_keys (role, record) VALUES ($1::text, $2::bytea) "
                           "ON CONFLICT (role) DO UPDATE SET record = EXCLUDED.record RETURNING role")};
// Gives back a row only when the insert took place; Current tells by this whether its key was
// stored.
constexpr Statement kCreate{"signing_key_create", LANYARD_POSTGRES_ANNOUNCED(
                            "INSERT INTO signing_keys (role, record) VALUES ($1::text, $2::bytea) "
                            "ON CONFLICT (role) DO NOTHING RETURNING role")};
constexpr Statement kDelete{"signing_key_delete",
                            LANYARD_POSTGRES_ANNOUNCED("DELETE FROM signing_keys WHERE role = $1::text RETURNING role")};
// PostgreSQL releases this lock when the transaction ends, by commit or rollback, so InRotation
// has no unlocking to do.
constexpr Statement kLock{"signing_key_lock", "SELECT pg_advisory_xact_lock($1::bigint)"};

// The row of `role`: "current", "next", "previous"; an encryption key's
// rows carry the prefix "encryption-", in the same table.
std::string RoleName(store::KeyUse use, KeyRole role) {
  // For example, kEncryption with kNext gives "encryption-next", and kSigning with kNext gives
  // "next".
  const char* name = "current";
  if (role == KeyRole::kNext) name = "next";
  if (role == KeyRole::kPrevious) name = "previous";
  return (use == store::KeyUse::kEncryption ? "encryption-" : "") + std::string(name);
}

// Sets the kind that fits the operation, but leaves kUnavailable as it is.
std::unexpected<Error> As(Error::Kind kind, Error error) {
  if (error.kind != Error::kUnavailable) error.kind = kind;
  return std::unexpected(std::move(error));
}

// No row is not an error but an empty optional, while a record that won't parse is kMalformed. The
// caller chooses the connection, so this works inside a rotation's transaction or out of it.
Result<std::optional<protocol::SigningKey>> ReadOn(Lease& lease, const std::string& role, const std::string& where) {
  auto rows = lease.Exec(kRead, {Text(role)});
  if (!rows) return As(Error::kUnreadable, Error{rows.error().kind, where + ": " + rows.error().text});
  if (rows->Size() == 0) return std::nullopt;
  protocol::SigningKey key;
  if (auto read = store::Unmarshal(rows->Bytes(0, 0), key); !read) {
    return std::unexpected(Error{Error::kMalformed, where + ": " + read.error()});
  }
  return key;
}

Result<void> WriteOn(Lease& lease, const std::string& role, const protocol::SigningKey& key, const std::string& where) {
  auto rows = lease.Exec(kWrite, {Text(role), Bytes(store::Marshal(key))});
  if (!rows) return As(Error::kWriteFailed, Error{rows.error().kind, where + ": " + rows.error().text});
  return {};
}

// Deleting a role that has no row succeeds, as the number of rows is not looked at.
Result<void> DeleteOn(Lease& lease, const std::string& role, const std::string& where) {
  auto rows = lease.Exec(kDelete, {Text(role)});
  if (!rows) return As(Error::kWriteFailed, Error{rows.error().kind, where + ": " + rows.error().text});
  return {};
}

}  // namespace

// Passes kSigning whatever the use, to get the role without its prefix: "database: encryption key
// next", not "encryption-next".
std::string SigningKeys::Location(KeyRole role) const {
  return std::string(use() == store::KeyUse::kEncryption ? "database: encryption key " : "database: signing key ") +
         RoleName(store::KeyUse::kSigning, role);
}

std::string SigningKeys::Row(KeyRole role) const { return RoleName(use(), role); }

Result<protocol::SigningKey> SigningKeys::Current() {
  // The plain name is enough for both uses, since each object has its own kept_ and serves one
  // use.
  if (auto kept = kept_.Find("current")) {
    if (const char* line = store::ReadingLine(use())) base::Println(line);
    return *std::move(kept);
  }
  // Taken before the read: an epoch taken after it could make a key read just before a change look
  // newer than that change.
  const std::uint64_t read_at = kept_.Epoch();
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto stored = ReadOn(*lease, Row(KeyRole::kCurrent), Location(KeyRole::kCurrent));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (const char* line = store::ReadingLine(use())) base::Println(line);
    kept_.Keep("current", **stored, read_at);
    return **stored;
  }
  base::Println(store::MakingLine(use()));
  auto made = store::MakeKey(use());
  if (!made) {
    base::Println("error making key");
    return std::unexpected(made.error());
  }
  auto created = lease->Exec(kCreate, {Text(Row(KeyRole::kCurrent)), Bytes(store::Marshal(*made))});
  // Announced before the result is looked at, since a connection lost after the insert can report
  // failure for a key that was stored.
  Wrote();
  if (!created) return As(Error::kWriteFailed, std::move(created.error()));
  if (created->Size()) return *std::move(made);
  // Another server stored one first: that one is current.
  auto winner = ReadOn(*lease, Row(KeyRole::kCurrent), Location(KeyRole::kCurrent));
  if (!winner) return std::unexpected(std::move(winner.error()));
  // The row can be deleted between the refused insert and this read, which are separate
  // statements.
  if (!*winner) return std::unexpected(Error{Error::kUnreadable, Location(KeyRole::kCurrent) + ": gone once made"});
  return **winner;
}

// Within a rotation this must use its connection: another one would not see what the step has
// written but not yet committed.
Result<std::optional<protocol::SigningKey>> SigningKeys::Read(KeyRole role) const {
  if (Lease* rotation = RotationLease()) return ReadOn(*rotation, Row(role), Location(role));
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return ReadOn(*lease, Row(role), Location(role));
}

// Within a rotation nothing is announced here, because other servers would read the old row again
// before the commit.
Result<void> SigningKeys::Write(KeyRole role, const protocol::SigningKey& key) {
  if (Lease* rotation = RotationLease()) return WriteOn(*rotation, Row(role), key, Location(role));
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto written = WriteOn(*lease, Row(role), key, Location(role));
  Wrote();
  return written;
}

Result<void> SigningKeys::Delete(KeyRole role) {
  if (Lease* rotation = RotationLease()) return DeleteOn(*rotation, Row(role), Location(role));
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto deleted = DeleteOn(*lease, Row(role), Location(role));
  Wrote();
  return deleted;
}

// rotation_ is a plain pointer, read only after the thread's id has matched, so other threads
// don't touch it while a step runs.
Lease* SigningKeys::RotationLease() const {
  return rotating_.load() == std::this_thread::get_id() ? rotation_ : nullptr;
}

void SigningKeys::Wrote() const {
  if (changes_) changes_->Changed();
}

template <typename T>
Result<T> SigningKeys::InRotation(const std::function<Result<T>()>& step) {
  // Taken before the lease, so that threads waiting their turn hold no connection. It also guards
  // the single rotation_ and rotating_ pair, while the advisory lock below keeps out other
  // processes.
  const std::lock_guard lock(rotation_mu_);
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // Declared after the lease, so it is destroyed first, while its connection is still held.
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto locked = lease->Exec(kLock, {Text(std::to_string(kRotationLock))}); !locked) {
    return As(Error::kWriteFailed, std::move(locked.error()));
  }
  rotation_ = &*lease;
  rotating_ = std::this_thread::get_id();
  auto done = step();
  // Cleared before the lease goes, or a later Read on this thread would use a connection it no
  // longer holds.
  rotating_ = std::thread::id();
  rotation_ = nullptr;
  if (!done) return done;  // rolled back
  auto committed = transaction->Commit();
  // Announced even if the commit reports failure, since the reply may have been lost after the
  // database committed.
  Wrote();
  if (!committed) return As(Error::kWriteFailed, std::move(committed.error()));
  return done;
}

Result<protocol::SigningKey> SigningKeys::Stage() {
  // The base class's name is needed: a plain Stage() would call this override again, which would
  // wait on the rotation_mu_ its own thread holds.
  return InRotation<protocol::SigningKey>([this] { return store::SigningKeys::Stage(); });
}

Result<store::KeyRing> SigningKeys::Activate() {
  return InRotation<store::KeyRing>([this] { return store::SigningKeys::Activate(); });
}

Result<protocol::SigningKey> SigningKeys::Retire() {
  return InRotation<protocol::SigningKey>([this] { return store::SigningKeys::Retire(); });
}

}  // namespace postgres
