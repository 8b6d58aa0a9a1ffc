// What every RecordStore promises, run against each implementation: the one
// tests use must behave as the one the server uses.
// The PostgreSQL store runs when the environment names a database
// (tests/postgres/postgres.sh exec), and is skipped otherwise.
#include "pkg/postgres/record_store.h"
#include "pkg/postgres/schema.h"
#include "pkg/postgres/tests/scratch_database.h"
#include "pkg/store/file_record_store.h"
#include "pkg/store/memory_record_store.h"
#include "pkg/store/tests/record_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace store {
namespace {

enum class Backend { kMemory, kFiles, kPostgres };

class Contract : public RecordFiles, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    RecordFiles::SetUp();
    switch (GetParam()) {
      case Backend::kMemory: records_ = std::make_unique<MemoryRecordStore>(NonceBudget{1, 2}); break;
      case Backend::kFiles:
        records_ = std::make_unique<FileRecordStore>(Directories{dir_ + "/devices", dir_ + "/keys", dir_ + "/nonce"},
                                                     NonceBudget{1, 2});
        break;
      case Backend::kPostgres: {
        const auto database = postgres::TestDatabase();
        if (!database) GTEST_SKIP() << "no database: run under tests/postgres/postgres.sh exec";
        pool_ = std::make_unique<postgres::Pool>(postgres::PoolOptions{.conninfo = *database, .size = 2});
        ASSERT_TRUE(postgres::DropSchema(*pool_));
        ASSERT_TRUE(postgres::Migrate(*pool_));
        records_ = std::make_unique<postgres::RecordStore>(*pool_, NonceBudget{1, 2});
        break;
      }
    }
  }

  static Device DeviceOf(const std::string& id, const std::string& subject = "") {
    return {id, "pssodevice", "sig", "enc", "kx", 1, subject.empty() ? "" : "https://op.test", subject};
  }

  std::unique_ptr<postgres::Pool> pool_;
  std::unique_ptr<RecordStore> records_;
};

TEST_P(Contract, SavesFindsListsAndRemovesADevicesRecords) {
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}, {"AAE=", "A", 1, "sig"}};
  std::vector<std::string> steps;
  ASSERT_TRUE(records_->SaveDevice(DeviceOf("A"), keys, [&] {
    steps.push_back(records_->LoadDevice("A") ? "device" : "none");
    steps.push_back(records_->FindKey("AAEC") ? "key" : "no key");
  }));
  EXPECT_EQ(steps, (std::vector<std::string>{"device", "no key"})) << "the device first, then its keys";
  ASSERT_TRUE(records_->SaveDevice(DeviceOf("B"), {}));

  EXPECT_EQ(records_->LoadDevice("A")->SigningKey, "sig");
  EXPECT_EQ(records_->FindKey("AAE=")->Device, "A");
  EXPECT_EQ(*records_->ListDevices(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(records_->KeysOf("A")->size(), 2u);
  EXPECT_TRUE(records_->KeysOf("B")->empty());

  EXPECT_EQ(records_->LoadDevice("a/b").error().kind, Error::kRefused);
  EXPECT_EQ(records_->FindKey("not base64!").error().kind, Error::kRefused);
  EXPECT_EQ(records_->FindKey("").error().kind, Error::kRefused);
  EXPECT_EQ(records_->LoadDevice("C").error().kind, Error::kMissing);
  EXPECT_EQ(records_->FindKey("AAAA").error().kind, Error::kMissing);
  const KeyID foreign[] = {{"AAAA", "B", 1, "sig"}};
  EXPECT_EQ(records_->SaveDevice(DeviceOf("A"), foreign).error().kind, Error::kRefused);

  auto removed = records_->RemoveDevice("A");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_EQ(records_->FindKey("AAEC").error().kind, Error::kMissing);
  EXPECT_EQ(records_->LoadDevice("A").error().kind, Error::kMissing);
  EXPECT_EQ(records_->RemoveDevice("A").error().kind, Error::kMissing);
  EXPECT_EQ(records_->RemoveDevice("a/b").error().kind, Error::kRefused);
}

TEST_P(Contract, ARegistrationReplacesOnlyItsOwnersRecords) {
  const KeyID alices[] = {{"AAEC", "A", 1, "sig"}};
  ASSERT_TRUE(records_->RegisterDevice(DeviceOf("A", "alice"), alices));
  EXPECT_EQ(records_->RegisterDevice(DeviceOf("A", "bob"), {}).error().kind, Error::kForbidden);
  const KeyID taken[] = {{"AAEC", "B", 1, "sig"}};
  EXPECT_EQ(records_->RegisterDevice(DeviceOf("B", "bob"), taken).error().kind, Error::kForbidden);
  EXPECT_EQ(records_->LoadDevice("B").error().kind, Error::kMissing) << "nothing written";
  // The owner's own key id moves to the owner's other device.
  ASSERT_TRUE(records_->RegisterDevice(DeviceOf("B", "alice"), taken));
  EXPECT_EQ(records_->FindKey("AAEC")->Device, "B");
  // A device without owner is taken over.
  ASSERT_TRUE(records_->SaveDevice(DeviceOf("C"), {}));
  EXPECT_TRUE(records_->RegisterDevice(DeviceOf("C", "bob"), {}));
}

TEST_P(Contract, CountsNoncesUntilTheyExpireAndBoundsEachClient) {
  const std::string a = std::string(42, 'A') + "A", b = std::string(42, 'B') + "A";
  ASSERT_TRUE(records_->PutNonce({a + "=", "nonce", 100, "", ""}));
  ASSERT_TRUE(records_->PutNonce({b + "=", "nonce", 200, "", ""}));
  EXPECT_EQ(records_->PutNonce({"AAEC", "nonce", 200, "", ""}).error().kind, Error::kRefused);
  EXPECT_EQ(records_->NonceCount(), 2u);
  EXPECT_EQ(records_->DeleteExpiredNonces(150), 1u);
  EXPECT_EQ(records_->NonceCount(), 1u);

  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.1:1000"));
  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.1:1001"));
  EXPECT_FALSE(records_->TakeNonceBudget("192.0.2.1:1002")) << "one address, whatever its port";
  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.2:1000"));
}

TEST_P(Contract, IssuesANonceWithinTheBudgetAndTheCap) {
  const auto nonce = [](char c) { return Nonce{std::string(42, c) + "A=", "nonce", 100, "", ""}; };
  ASSERT_TRUE(records_->IssueNonce("192.0.2.1:1000", nonce('A'), 2));
  EXPECT_EQ(records_->NonceCount(), 1u);
  auto full = records_->IssueNonce("192.0.2.2:1000", nonce('B'), 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, NonceRefusal::kFull);
  auto refused = records_->IssueNonce("192.0.2.2:1000", {"AAEC", "nonce", 100, "", ""}, 2);
  ASSERT_FALSE(refused) << "budget and count allow it, the nonce does not";
  EXPECT_EQ(refused.error().reason, NonceRefusal::kFailed);
  EXPECT_EQ(refused.error().error.kind, Error::kRefused);
  EXPECT_EQ(records_->NonceCount(), 1u) << "only the one issued is kept";

  ASSERT_TRUE(records_->IssueNonce("192.0.2.1:1001", nonce('C'), 10));
  auto spent = records_->IssueNonce("192.0.2.1:1002", nonce('D'), 10);
  ASSERT_FALSE(spent) << "the address's budget of 2 is spent";
  EXPECT_EQ(spent.error().reason, NonceRefusal::kOverBudget);
  EXPECT_EQ(spent.error().retry_after, std::chrono::seconds(1));
  EXPECT_EQ(records_->NonceCount(), 2u);
}

std::string StoreName(const ::testing::TestParamInfo<Backend>& backend) {
  switch (backend.param) {
    case Backend::kFiles: return "Files";
    case Backend::kPostgres: return "Postgres";
    case Backend::kMemory: break;
  }
  return "Memory";
}

INSTANTIATE_TEST_SUITE_P(RecordStores, Contract,
                         ::testing::Values(Backend::kMemory, Backend::kFiles, Backend::kPostgres), StoreName);

}  // namespace
}  // namespace store
