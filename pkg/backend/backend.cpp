#include "pkg/backend/backend.h"

#include "pkg/postgres/record_store.h"
#include "pkg/postgres/schema.h"
#include "pkg/postgres/signing_keys.h"
#include "pkg/store/file_record_store.h"
#include "pkg/store/file_signing_keys.h"

namespace backend {

Where WhereOf(const settings::Settings& s) {
  return Where{.database = s.store.database,
               .files = s.records,
               .connections = s.store.connections,
               .budget = {static_cast<double>(s.nonces.rate), static_cast<double>(s.nonces.burst)},
               .report = {}};
}

base::Result<Backend> Open(const Where& where) {
  Backend opened;
  if (where.database.empty()) {
    opened.records = std::make_unique<store::FileRecordStore>(
        store::Directories{where.files.devices, where.files.keys, where.files.nonces}, where.budget);
    opened.signing_keys = std::make_unique<store::FileSigningKeys>(where.files.signing_key_file);
    opened.encryption_keys =
        std::make_unique<store::FileSigningKeys>(where.files.encryption_key_file, store::KeyUse::kEncryption);
    return opened;
  }
  opened.pool = std::make_unique<postgres::Pool>(
      postgres::PoolOptions{.conninfo = where.database, .size = where.connections, .report = where.report});
  if (auto migrated = postgres::Migrate(*opened.pool); !migrated) return std::unexpected(migrated.error());
  opened.records = std::make_unique<postgres::RecordStore>(*opened.pool, where.budget);
  opened.signing_keys = std::make_unique<postgres::SigningKeys>(*opened.pool);
  opened.encryption_keys = std::make_unique<postgres::SigningKeys>(*opened.pool, store::KeyUse::kEncryption);
  return opened;
}

}  // namespace backend
