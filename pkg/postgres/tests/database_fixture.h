// A test fixture over the test database (see scratch_database.h): the
// schema made anew for each test, and pools and stores over it as several
// servers would hold them. Skips the test outside postgres.sh exec.
#ifndef LANYARD_PKG_POSTGRES_TESTS_DATABASE_FIXTURE_H_
#define LANYARD_PKG_POSTGRES_TESTS_DATABASE_FIXTURE_H_

#include "pkg/postgres/pool.h"
#include "pkg/postgres/schema.h"
#include "pkg/postgres/tests/scratch_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace postgres {

// Whether `done` comes true within `most`, asked every 10 ms: for what
// reaches a connection from another one.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds most = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Database : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto database = TestDatabase();
    if (!database) GTEST_SKIP() << "no database: run under tests/postgres/postgres.sh exec";
    conninfo_ = *database;
    Pool& admin = NewPool();
    ASSERT_TRUE(DropSchema(admin));
  }

  // A pool of its own, as another server would have.
  Pool& NewPool(std::size_t size = 2, std::chrono::milliseconds take_timeout = std::chrono::seconds(5),
                std::chrono::milliseconds statement_timeout = std::chrono::seconds(10)) {
    pools_.push_back(std::make_unique<Pool>(PoolOptions{
        .conninfo = conninfo_, .size = size, .statement_timeout = statement_timeout, .take_timeout = take_timeout}));
    return *pools_.back();
  }

  // Runs SQL on a pool of the test's own; fails the test when it fails.
  Rows Sql(const char* name, const char* sql, std::initializer_list<Param> params = {}) {
    auto lease = pools_.front()->Take();
    EXPECT_TRUE(lease) << lease.error().text;
    if (!lease) return Rows(nullptr);
    auto rows = lease->Exec(Statement{name, sql}, params);
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? *std::move(rows) : Rows(nullptr);
  }

  std::string conninfo_;
  std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_TESTS_DATABASE_FIXTURE_H_
