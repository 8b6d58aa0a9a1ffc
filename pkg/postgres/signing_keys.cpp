#include "pkg/postgres/signing_keys.h"

#include "pkg/base/print.h"
#include "pkg/postgres/schema.h"
#include "pkg/store/records.h"

namespace postgres {
namespace {

using store::KeyRole;

constexpr Statement kRead{"signing_key_read", "SELECT record FROM signing_keys WHERE role = $1::text"};
constexpr Statement kWrite{"signing_key_write",
                           "INSERT INTO signing_keys (role, record) VALUES ($1::text, $2::bytea) "
                           "ON CONFLICT (role) DO UPDATE SET record = EXCLUDED.record"};
constexpr Statement kCreate{"signing_key_create",
                            "INSERT INTO signing_keys (role, record) VALUES ($1::text, $2::bytea) "
                            "ON CONFLICT (role) DO NOTHING RETURNING role"};
constexpr Statement kDelete{"signing_key_delete", "DELETE FROM signing_keys WHERE role = $1::text"};
constexpr Statement kLock{"signing_key_lock", "SELECT pg_advisory_xact_lock($1::bigint)"};

// The row of `role`: "current", "next", "previous"; an encryption key's
// rows carry the prefix "encryption-", in the same table.
std::string RoleName(store::KeyUse use, KeyRole role) {
  const char* name = "current";
  if (role == KeyRole::kNext) name = "next";
  if (role == KeyRole::kPrevious) name = "previous";
  return (use == store::KeyUse::kEncryption ? "encryption-" : "") + std::string(name);
}

// The Category each role's record carries, as the rotation writes it.
protocol::SigningKey As(KeyRole role, protocol::SigningKey key) {
  switch (role) {
    case KeyRole::kNext: key.Category = "nextKey"; break;
    case KeyRole::kPrevious: key.Category = "previousKey"; break;
    case KeyRole::kCurrent: key.Category = "currentKey"; break;
  }
  return key;
}

std::unexpected<Error> As(Error::Kind kind, Error error) {
  if (error.kind != Error::kUnavailable) error.kind = kind;
  return std::unexpected(std::move(error));
}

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

Result<void> DeleteOn(Lease& lease, const std::string& role, const std::string& where) {
  auto rows = lease.Exec(kDelete, {Text(role)});
  if (!rows) return As(Error::kWriteFailed, Error{rows.error().kind, where + ": " + rows.error().text});
  return {};
}

}  // namespace

std::string SigningKeys::Location(KeyRole role) const {
  return std::string(use() == store::KeyUse::kEncryption ? "database: encryption key " : "database: signing key ") +
         RoleName(store::KeyUse::kSigning, role);
}

std::string SigningKeys::Row(KeyRole role) const { return RoleName(use(), role); }

Result<protocol::SigningKey> SigningKeys::Current() {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto stored = ReadOn(*lease, Row(KeyRole::kCurrent), Location(KeyRole::kCurrent));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (const char* line = store::ReadingLine(use())) base::Println(line);
    return **stored;
  }
  base::Println(store::MakingLine(use()));
  auto made = store::MakeKey(use());
  if (!made) {
    base::Println("error making key");
    return std::unexpected(made.error());
  }
  auto created = lease->Exec(kCreate, {Text(Row(KeyRole::kCurrent)), Bytes(store::Marshal(*made))});
  if (!created) return As(Error::kWriteFailed, std::move(created.error()));
  if (created->Size()) return *std::move(made);
  // Another server stored one first: that one is current.
  auto winner = ReadOn(*lease, Row(KeyRole::kCurrent), Location(KeyRole::kCurrent));
  if (!winner) return std::unexpected(std::move(winner.error()));
  if (!*winner) return std::unexpected(Error{Error::kUnreadable, Location(KeyRole::kCurrent) + ": gone once made"});
  return **winner;
}

Result<std::optional<protocol::SigningKey>> SigningKeys::Read(KeyRole role) const {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return ReadOn(*lease, Row(role), Location(role));
}

Result<void> SigningKeys::Write(KeyRole role, const protocol::SigningKey& key) {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return WriteOn(*lease, Row(role), key, Location(role));
}

Result<void> SigningKeys::Delete(KeyRole role) {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return DeleteOn(*lease, Row(role), Location(role));
}

Result<store::KeyRing> SigningKeys::Activate() {
  auto lease = pool_.Take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto transaction = Transaction::Begin(*lease);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto locked = lease->Exec(kLock, {Text(std::to_string(kRotationLock))}); !locked) {
    return As(Error::kWriteFailed, std::move(locked.error()));
  }
  std::optional<protocol::SigningKey> ring[3];
  for (KeyRole role : {KeyRole::kCurrent, KeyRole::kNext, KeyRole::kPrevious}) {
    auto read = ReadOn(*lease, Row(role), Location(role));
    if (!read) return std::unexpected(std::move(read.error()));
    ring[static_cast<int>(role)] = *std::move(read);
  }
  auto& [current, next, previous] = ring;
  if (!current) {
    return std::unexpected(Error{Error::kMissing, "no service key record at " + Location(KeyRole::kCurrent) +
                                                      "; the server makes it when it first starts"});
  }
  if (!next) return std::unexpected(Error{Error::kMissing, "no key is staged"});
  // Left by a rotation written step by step and cut short after the current
  // record was replaced: only the staged record is left to delete.
  const bool replaced = current->KID == next->KID;
  if (previous && previous->KID != current->KID && !replaced) {
    return std::unexpected(
        Error{Error::kRefused, "the previous key " + previous->KID + " is still kept; retire it first"});
  }
  store::KeyRing done{As(KeyRole::kCurrent, *next), std::nullopt,
                      replaced ? previous : std::optional(As(KeyRole::kPrevious, *current))};
  if (!replaced) {
    if (auto kept = WriteOn(*lease, Row(KeyRole::kPrevious), *done.previous, Location(KeyRole::kPrevious)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (auto moved = WriteOn(*lease, Row(KeyRole::kCurrent), done.current, Location(KeyRole::kCurrent)); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
  if (auto deleted = DeleteOn(*lease, Row(KeyRole::kNext), Location(KeyRole::kNext)); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (auto committed = transaction->Commit(); !committed) return As(Error::kWriteFailed, std::move(committed.error()));
  return done;
}

}  // namespace postgres
