// The schema's migration: from an empty database, again over a current one,
// by servers starting together, and the refusal of a newer one.
#include "pkg/postgres/schema.h"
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
