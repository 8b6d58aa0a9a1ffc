// The database the tests run against: the one that tests/postgres/postgres.sh
// exec names in LANYARD_STORE, read as the server reads its settings, and
// emptied for each test.
#ifndef LANYARD_PKG_POSTGRES_TESTS_SCRATCH_DATABASE_H_
#define LANYARD_PKG_POSTGRES_TESTS_SCRATCH_DATABASE_H_

#include "pkg/postgres/pool.h"
#include "pkg/settings/load.h"

#include <optional>
#include <string>

namespace postgres {

// The test database's connection settings; none outside postgres.sh exec.
inline std::optional<std::string> TestDatabase() {
  auto loaded = settings::Load(settings::ProcessEnvironment());
  if (!loaded || loaded->store.database.empty()) return std::nullopt;
  return loaded->store.database;
}

// Drops every table this system makes, the schema version with them.
inline Result<void> DropSchema(Pool& pool) {
  auto lease = pool.Take();
  if (!lease) return std::unexpected(lease.error());
  return lease->Run(
      "DROP TABLE IF EXISTS lanyard_schema, devices, key_records, nonces, nonce_count, nonce_budgets, signing_keys, "
      "refresh_tokens");
}

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_TESTS_SCRATCH_DATABASE_H_
