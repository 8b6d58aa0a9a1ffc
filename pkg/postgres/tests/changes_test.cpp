// What a server keeps of the records: the device and key records a token
// request reads, kept until any server or tool changes one, and never used
// while the database can't tell of changes.
#include "pkg/postgres/changes.h"

#include "pkg/postgres/record_store.h"
#include "pkg/postgres/tests/database_fixture.h"

#include <cstdlib>

namespace postgres {
namespace {

using store::Device;
using store::KeyID;

const Device kDevice{"D", "pssodevice", "sig", "enc", "kx", 1};
const KeyID kKeys[] = {{"AAEC", "D", 1, "sig"}};

TEST(Changes, SaysNothingMayBeKeptWithoutADatabase) {
  Changes changes(ChangesOptions{.conninfo = "postgresql://nobody@127.0.0.1:1/none", .connect_timeout = std::chrono::seconds(1)});
  EXPECT_FALSE(WaitUntil([&] { return changes.Current() != Changes::kNone; }, std::chrono::milliseconds(300)));
  KeptRecords<KeyID> kept(&changes, 4);
  kept.Keep("AAEC", kKeys[0], kept.Epoch());
  EXPECT_FALSE(kept.Find("AAEC"));
}

class KeptOverDatabase : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Migrate(NewPool()));
    tool_ = std::make_unique<RecordStore>(NewPool(), store::NonceBudget{});
    ASSERT_TRUE(tool_->SaveDevice(kDevice, kKeys));
    // Listening only from now on: no notice of the writes above is on its way.
    changes_ = std::make_unique<Changes>(ChangesOptions{.conninfo = conninfo_});
    server_ = std::make_unique<RecordStore>(NewPool(), store::NonceBudget{}, changes_.get());
    ASSERT_TRUE(WaitUntil([&] { return changes_->Current() != Changes::kNone; }));
  }

  // Changes the records the way no server would, announcing nothing: what
  // the server answers afterwards shows whether it kept them.
  void ChangeBehindItsBack() {
    Sql("behind_key", "UPDATE key_records SET record = convert_to('{\"KeyID\":\"AAEC\",\"Device\":\"E\"}', 'UTF8')");
    Sql("behind_device", "UPDATE devices SET record = convert_to('{\"Device\":\"D\",\"SigningKey\":\"new\"}', 'UTF8') "
                         "WHERE id = 'D'");
  }

  std::unique_ptr<RecordStore> tool_;
  std::unique_ptr<Changes> changes_;
  std::unique_ptr<RecordStore> server_;
};

// Holds says whether a token request's reads are answered from what is
// kept: a request it holds is answered on the I/O thread.
TEST_F(KeptOverDatabase, KeepsWhatItReadUntilAnyoneChangesARecord) {
  EXPECT_FALSE(server_->Holds("AAEC")) << "nothing read yet";
  ASSERT_EQ(server_->FindKey("AAEC")->Device, "D");
  EXPECT_FALSE(server_->Holds("AAEC")) << "the key record, not yet its device's";
  ASSERT_EQ(server_->LoadDevice("D")->SigningKey, "sig");
  EXPECT_TRUE(server_->Holds("AAEC"));
  EXPECT_TRUE(server_->Holds("not Base64!")) << "refused without a read";
  EXPECT_FALSE(tool_->Holds("AAEC")) << "a tool keeps nothing";
  ChangeBehindItsBack();
  EXPECT_EQ(server_->FindKey("AAEC")->Device, "D") << "kept";
  EXPECT_EQ(server_->LoadDevice("D")->SigningKey, "sig") << "kept";

  // A revoke by a tool: the server's next read after the notice misses.
  ASSERT_TRUE(tool_->RemoveDevice("D"));
  ASSERT_TRUE(WaitUntil([&] { return !server_->Holds("AAEC"); }));
  ASSERT_TRUE(WaitUntil([&] { return !server_->FindKey("AAEC"); }));
  EXPECT_EQ(server_->FindKey("AAEC").error().kind, Error::kMissing);
  EXPECT_EQ(server_->LoadDevice("D").error().kind, Error::kMissing);
}

TEST_F(KeptOverDatabase, AServersOwnWriteIsSeenByItsNextRead) {
  ASSERT_TRUE(server_->FindKey("AAEC"));
  ASSERT_TRUE(server_->RemoveDevice("D"));
  EXPECT_EQ(server_->FindKey("AAEC").error().kind, Error::kMissing) << "no wait for the notice";
}

// Runs tests/postgres/postgres.sh with `command` over the test cluster.
void Cluster(const char* command) {
  const std::string line = std::string(LANYARD_TEST_POSTGRES_SCRIPT) + " " + command + " " +
                           LANYARD_TEST_POSTGRES_DIR + " >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST_F(KeptOverDatabase, UsesNothingKeptWhileTheDatabaseIsGone) {
  ASSERT_TRUE(server_->FindKey("AAEC"));
  Cluster("down");
  // The database's going ends the connection that listens.
  ASSERT_TRUE(WaitUntil([&] { return changes_->Current() == Changes::kNone; }));
  EXPECT_FALSE(server_->Holds("AAEC"));
  const auto failed = server_->FindKey("AAEC");
  ASSERT_FALSE(failed) << "a revoke made just before the outage must hold";
  EXPECT_EQ(failed.error().kind, Error::kUnavailable) << failed.error().text;

  Cluster("up");
  ASSERT_TRUE(WaitUntil([&] { return changes_->Current() != Changes::kNone; }));
  ASSERT_TRUE(WaitUntil([&] { return server_->FindKey("AAEC").has_value(); }));
  // The test's own connection, lost with the database, is made anew.
  ASSERT_TRUE(WaitUntil([&] { auto lease = pools_.front()->Take(); return lease && lease->Exec({"up", "SELECT 1"}); }));
  ChangeBehindItsBack();
  EXPECT_EQ(server_->FindKey("AAEC")->Device, "D") << "kept again once the database tells of changes";
}

}  // namespace
}  // namespace postgres
