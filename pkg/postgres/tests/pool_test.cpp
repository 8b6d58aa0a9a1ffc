// The pool: its bound, a database that can't be reached, recovery after the
// database restarts, settings shown without their secrets, columns sent as
// binary arrays, and lazy commits.
#include "pkg/postgres/binary_array.h"
#include "pkg/postgres/conninfo.h"
#include "pkg/postgres/record_store.h"
#include "pkg/postgres/tests/database_fixture.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MaskedConninfo, LeavesOutEverySecret) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"postgresql://lanyard:s3cret@db.example:5433/lanyard?sslmode=verify-full",
       "user='lanyard' password=*** dbname='lanyard' host='db.example' port='5433' sslmode='verify-full'"},
      {"host=db user=lanyard password='two words' sslpassword=phrase",
       "user='lanyard' password=*** host='db' sslpassword=***"},
      {"postgresql://db/lanyard", "dbname='lanyard' host='db'"},
      {"host='unclosed password=s3cret", "(connection settings that do not parse)"},
      {"postgresql://lanyard:s3cret@db/lanyard?nosuch=s3cret", "(connection settings that do not parse)"},
  };
  for (const auto& c : cases) {
    const std::string shown = MaskedConninfo(c.given);
    EXPECT_EQ(shown, c.shown) << c.given;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.given;
  }
}

TEST(Pool, AnUnreachableDatabaseFailsSoonAsUnavailable) {
  // A port of the loopback address that nothing listens on: the discard port.
  Pool pool(PoolOptions{.conninfo = "postgresql://lanyard:s3cret@127.0.0.1:9/lanyard?sslmode=disable", .size = 1});
  const auto start = Clock::now();
  auto lease = pool.Take();
  ASSERT_FALSE(lease);
  EXPECT_LT(Clock::now() - start, 6s);
  EXPECT_EQ(lease.error().kind, Error::kUnavailable);
  EXPECT_EQ(lease.error().text.find("s3cret"), std::string::npos) << lease.error().text;
  EXPECT_NE(lease.error().text.find("password=***"), std::string::npos) << lease.error().text;
}

using PoolOverDatabase = Database;

TEST_F(PoolOverDatabase, WaitsForAFreeConnectionUntilItsDeadline) {
  Pool& pool = NewPool(1, 200ms, 300ms);
  {
    auto held = pool.Take();
    ASSERT_TRUE(held) << held.error().text;
    const auto start = Clock::now();
    auto none = pool.Take();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, Error::kUnavailable);
    EXPECT_GE(Clock::now() - start, 200ms);
  }
  auto freed = pool.Take();
  ASSERT_TRUE(freed) << freed.error().text;
  // The session's statement time limit holds.
  auto slow = freed->Exec(Statement{"slow", "SELECT pg_sleep(20)"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::kUnavailable) << slow.error().text;
}

TEST_F(PoolOverDatabase, AStatementThatFailsLeavesTheConnectionUsable) {
  Pool& pool = NewPool(1);
  {
    auto lease = pool.Take();
    ASSERT_TRUE(lease);
    auto failed = lease->Exec(Statement{"bad", "SELECT 1/0"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::kUnreadable);
    auto transaction = Transaction::Begin(*lease);
    ASSERT_TRUE(transaction);
    EXPECT_FALSE(lease->Exec(Statement{"bad", "SELECT 1/0"})) << "prepared once, failing again";
  }  // rolled back and returned
  auto lease = pool.Take();
  ASSERT_TRUE(lease);
  auto rows = lease->Exec(Statement{"one", "SELECT 1"});
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(rows->Int(0, 0), 1);
}

TEST_F(PoolOverDatabase, ColumnsArriveAsBinaryArraysUnchanged) {
  const std::string awkward[] = {"", "plain", "\"quoted\", {braced}, back\\slash", "NULL", "caf\u00e9 \u2713"};
  const std::int64_t numbers[] = {INT64_MIN, -1, 0, 256, INT64_MAX};
  const std::string bytes[] = {std::string("\0\xff\x01", 3), "", "{\"Nonce\":\"x\"}"};
  BinaryArray texts(BinaryArray::Of::kText), ints(BinaryArray::Of::kInt8), byteas(BinaryArray::Of::kBytea);
  for (const std::string& text : awkward) texts.Add(text);
  for (const std::int64_t number : numbers) ints.Add(number);
  for (const std::string& value : bytes) byteas.Add(value);

  Rows rows = Sql("texts", "SELECT t FROM unnest($1::text[]) WITH ORDINALITY AS u(t, i) ORDER BY i", {texts.AsParam()});
  ASSERT_EQ(rows.Size(), static_cast<int>(std::size(awkward)));
  for (int row = 0; row < rows.Size(); ++row) EXPECT_EQ(rows.Text(row, 0), awkward[row]);
  rows = Sql("ints", "SELECT n FROM unnest($1::bigint[]) WITH ORDINALITY AS u(n, i) ORDER BY i", {ints.AsParam()});
  ASSERT_EQ(rows.Size(), static_cast<int>(std::size(numbers)));
  for (int row = 0; row < rows.Size(); ++row) EXPECT_EQ(rows.Int(row, 0), numbers[row]);
  rows = Sql("byteas", "SELECT b FROM unnest($1::bytea[]) WITH ORDINALITY AS u(b, i) ORDER BY i", {byteas.AsParam()});
  ASSERT_EQ(rows.Size(), static_cast<int>(std::size(bytes)));
  for (int row = 0; row < rows.Size(); ++row) EXPECT_EQ(rows.Bytes(row, 0), bytes[row]);
  EXPECT_EQ(Sql("empty", "SELECT cardinality($1::text[])", {BinaryArray(BinaryArray::Of::kText).AsParam()}).Int(0, 0), 0);

  auto lease = NewPool(1).Take();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->Exec(Statement{"mistyped", "SELECT $1::text[]"}, {ints.AsParam()}))
      << "numbers are not taken for text";
}

TEST_F(PoolOverDatabase, LazyCommitsAreOneTransactionThatDoesNotWaitForTheDisk) {
  auto lease = NewPool(1).Take();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Run("DROP TABLE IF EXISTS lazy; CREATE TABLE lazy (n integer)"));
  const Statement add{"lazy_add", "INSERT INTO lazy VALUES ($1::integer)"};
  const Statement setting{"lazy_setting", "SELECT current_setting('synchronous_commit')"};
  const Statement broken{"lazy_broken", "SELECT 1/0"};
  const Param one[] = {Text("1")}, two[] = {Text("2")};

  auto lazily = lease->ExecLazyCommit({{add, one}, {setting, {}}});
  ASSERT_TRUE(lazily) << lazily.error().text;
  EXPECT_EQ(lazily->Text(0, 0), "off");
  EXPECT_EQ(lease->Exec(setting)->Text(0, 0), "on") << "for that transaction alone";

  EXPECT_FALSE(lease->ExecLazyCommit({{add, two}, {broken, {}}}));
  Rows kept = Sql("lazy_kept", "SELECT string_agg(n::text, ',') FROM lazy");
  EXPECT_EQ(kept.Text(0, 0), "1") << "the failed one's insert rolled back with it";
  Sql("lazy_drop", "DROP TABLE lazy");
}

// Runs tests/postgres/postgres.sh with `command` over the test cluster.
void Cluster(const char* command) {
  const std::string line = std::string(LANYARD_TEST_POSTGRES_SCRIPT) + " " + command + " " +
                           LANYARD_TEST_POSTGRES_DIR + " >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST_F(PoolOverDatabase, RecoversAfterTheDatabaseRestartsAndSaysSoOnce) {
  std::mutex mu;
  std::vector<std::string> reported;
  Pool pool(PoolOptions{.conninfo = conninfo_, .size = 4, .report = [&](std::string_view line) {
                          const std::lock_guard lock(mu);
                          reported.emplace_back(line);
                        }});
  ASSERT_TRUE(Migrate(pool));
  RecordStore records(pool, {});
  ASSERT_TRUE(records.SaveDevice({"A", "pssodevice", "sig", "enc", "kx", 1}, {}));
  EXPECT_TRUE(records.Reachable());
  // Every connection of the pool made and idle when the database goes.
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(*pool.Take());
  }

  Cluster("down");
  const auto start = Clock::now();
  auto down = records.LoadDevice("A");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Error::kUnavailable) << down.error().text;
  EXPECT_LT(Clock::now() - start, 6s);
  EXPECT_EQ(records.SaveDevice({"B", "pssodevice", "sig", "enc", "kx", 1}, {}).error().kind, Error::kUnavailable);
  EXPECT_FALSE(records.Reachable());

  Cluster("up");
  const auto up = Clock::now();
  // No request comes (the health check took the server out): the pool's
  // own check finds the database back.
  bool reachable = false;
  while (!(reachable = records.Reachable()) && Clock::now() - up < 5s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reachable);
  Result<store::Device> back = std::unexpected(Error{Error::kUnavailable, "not tried"});
  while (!back && Clock::now() - up < 5s) {
    back = records.LoadDevice("A");
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->SigningKey, "sig");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(records.LoadDevice("A")) << "every connection made anew";
  const std::lock_guard lock(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"Database is gone: " + pool.Target(), "Database is back: " + pool.Target()}));
  // The URI's password (between "lanyard:" and "@") is not in the lines.
  const std::size_t at = conninfo_.find('@'), colon = conninfo_.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(pool.Target().find(conninfo_.substr(colon + 1, at - colon - 1)), std::string::npos) << pool.Target();
}

}  // namespace
}  // namespace postgres
