/*
 * Turns settings into opened record and key stores. WhereOf copies the choice out of the settings,
 * and Open acts on it: an empty database text selects the record files, anything else a PostgreSQL
 * pool that the three stores share.
 */
#include "pkg/backend/backend.h"

#include "pkg/postgres/record_store.h"
#include "pkg/postgres/schema.h"
#include "pkg/postgres/signing_keys.h"
#include "pkg/store/file_record_store.h"
#include "pkg/store/file_signing_keys.h"

#include <filesystem>

namespace backend {

// keep_records stays false and report stays empty here; a caller that wants either sets it before
// calling Open.
Where WhereOf(const settings::Settings& s) {
  return Where{.database = s.store.database,
               .files = s.records,
               .connections = s.store.connections,
               .budget = {static_cast<double>(s.nonces.rate), static_cast<double>(s.nonces.burst)},
               .report = {}};
}

std::string RefreshDirectory(const std::string& devices) {
  // "/var/psso/devices/" normalizes with its slash kept, loses it in the next step, and ends as
  // "/var/psso/refresh". Without that step the result would be "/var/psso/devices/refresh".
  std::filesystem::path dir = std::filesystem::path(devices).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing "/"
  return (dir.parent_path() / "refresh").string();
}

base::Result<Backend> Open(const Where& where) {
  Backend opened;
  if (where.database.empty()) {
    opened.records = std::make_unique<store::FileRecordStore>(
        store::Directories{where.files.devices, where.files.keys, where.files.nonces,
                           RefreshDirectory(where.files.devices)},
        where.budget);
    opened.signing_keys = std::make_unique<store::FileSigningKeys>(where.files.signing_key_file);
    opened.encryption_keys =
        std::make_unique<store::FileSigningKeys>(where.files.encryption_key_file, store::KeyUse::kEncryption);
    return opened;
  }
  opened.pool = std::make_unique<postgres::Pool>(
      postgres::PoolOptions{.conninfo = where.database, .size = where.connections, .report = where.report});
  // The schema is migrated before any store is built on the pool; on failure the pool is released
  // with `opened`.
  if (auto migrated = postgres::Migrate(*opened.pool); !migrated) return std::unexpected(migrated.error());
  if (where.keep_records) {
    opened.changes = std::make_unique<postgres::Changes>(postgres::ChangesOptions{.conninfo = where.database});
  }
  // Without keep_records the stores get a null `changes`. Moving `opened` out leaves the pool at
  // its address.
  opened.records = std::make_unique<postgres::RecordStore>(*opened.pool, where.budget, opened.changes.get());
  opened.signing_keys =
      std::make_unique<postgres::SigningKeys>(*opened.pool, store::KeyUse::kSigning, opened.changes.get());
  opened.encryption_keys =
      std::make_unique<postgres::SigningKeys>(*opened.pool, store::KeyUse::kEncryption, opened.changes.get());
  return opened;
}

}  // namespace backend
