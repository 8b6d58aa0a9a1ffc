// The schema's migration: from an empty database, again over a current one,
// by servers starting together, and the refusal of a newer one.
#include "pkg/postgres/schema.h"
#include "pkg/postgres/record_store.h"
#include "pkg/postgres/tests/database_fixture.h"

#include <thread>

namespace postgres {
namespace {

using Schema = Database;

TEST_F(Schema, MigratesAnEmptyDatabaseOnceAndLeavesACurrentOneAlone) {
  ASSERT_TRUE(Migrate(NewPool()));
  EXPECT_EQ(Sql("version", "SELECT version FROM lanyard_schema").Int(0, 0), kSchemaVersion);
  EXPECT_EQ(Sql("slots", "SELECT count(*) FROM nonce_count").Int(0, 0), 16);
  Sql("put", "INSERT INTO signing_keys (role, record) VALUES ('current', '\\x7b7d')");

  ASSERT_TRUE(Migrate(NewPool()));
  EXPECT_EQ(Sql("count", "SELECT count(*) FROM signing_keys").Int(0, 0), 1) << "the records stay";
  EXPECT_EQ(Sql("slots", "SELECT count(*) FROM nonce_count").Int(0, 0), 16) << "no step ran twice";
}

// Version 1 to 2: the nonces handed out before stay, unspent, and can be
// spent once.
TEST_F(Schema, MigratingToVersion2KeepsTheNoncesUnspent) {
  ASSERT_TRUE(Migrate(NewPool()));
  Sql("back_to_1", "ALTER TABLE nonces DROP COLUMN spent");
  Sql("drop_refresh", "DROP TABLE refresh_tokens");
  Sql("version_1", "UPDATE lanyard_schema SET version = 1");
  const std::string nonce = std::string(42, 'N') + "A=";
  Sql("old_nonce", "INSERT INTO nonces (nonce, ttl, slot, record) VALUES ($1::text, 200, 0, '\\x7b7d')", {Text(nonce)});

  ASSERT_TRUE(Migrate(NewPool()));
  EXPECT_EQ(Sql("version", "SELECT version FROM lanyard_schema").Int(0, 0), 2);
  RecordStore records(NewPool(), store::NonceBudget{});
  EXPECT_EQ(*records.ConsumeNonce(nonce, 100), store::NonceUse::kConsumed);
  EXPECT_EQ(*records.ConsumeNonce(nonce, 100), store::NonceUse::kSpent);
  EXPECT_EQ(Sql("refresh", "SELECT count(*) FROM refresh_tokens").Int(0, 0), 0);
}

TEST_F(Schema, ServersStartingTogetherMigrateOnce) {
  Pool& a = NewPool();
  Pool& b = NewPool();
  Result<void> first, second;
  std::thread other([&] { second = Migrate(b); });
  first = Migrate(a);
  other.join();
  EXPECT_TRUE(first) << first.error().text;
  EXPECT_TRUE(second) << second.error().text;
  EXPECT_EQ(Sql("slots", "SELECT count(*) FROM nonce_count").Int(0, 0), 16);
}

TEST_F(Schema, RefusesADatabaseNewerThanItKnows) {
  ASSERT_TRUE(Migrate(NewPool()));
  Sql("newer", "UPDATE lanyard_schema SET version = version + 1");
  auto refused = Migrate(NewPool());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::kRefused);
  EXPECT_NE(refused.error().text.find("version " + std::to_string(kSchemaVersion + 1)), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(Sql("version", "SELECT version FROM lanyard_schema").Int(0, 0), kSchemaVersion + 1) << "left as it is";
}

}  // namespace
}  // namespace postgres
