// What only the database store has: servers sharing the records, the nonce
// count and budget, the sweep, registrations racing, and the lines printed.
#include "pkg/postgres/record_store.h"

#include "pkg/base/tests/capture.h"
#include "pkg/postgres/tests/database_fixture.h"
#include "protocol/base64.h"

#include <atomic>
#include <latch>
#include <thread>

namespace postgres {
namespace {

using store::Device;
using store::KeyID;
using store::Nonce;

Device DeviceOf(const std::string& id, const std::string& subject = "") {
  return {id, "pssodevice", "sig", "enc", "kx", 1, subject.empty() ? "" : "https://op.test", subject};
}

std::string NonceOf(char c) { return std::string(42, c) + "A="; }

class Servers : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Migrate(NewPool()));
    a_ = std::make_unique<RecordStore>(NewPool(), store::NonceBudget{1, 2});
    b_ = std::make_unique<RecordStore>(NewPool(), store::NonceBudget{1, 2});
  }

  std::unique_ptr<RecordStore> a_, b_;
};

TEST_F(Servers, SeeEachOthersWrites) {
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}};
  ASSERT_TRUE(a_->SaveDevice(DeviceOf("A"), keys));
  EXPECT_EQ(b_->FindKey("AAEC")->Device, "A");
  EXPECT_EQ(*b_->ListDevices(), std::vector<std::string>{"A"});
  auto removed = b_->RemoveDevice("A");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{"key AAEC", "device A"}));
  EXPECT_EQ(a_->LoadDevice("A").error().kind, Error::kMissing);
  EXPECT_EQ(a_->FindKey("AAEC").error().kind, Error::kMissing);
}

TEST_F(Servers, KeepIdsAsBytesInByteOrder) {
  const std::string odd = "\xff\x01 caf\xc3\xa9";  // not UTF-8, a blank
  for (const std::string& id : {odd, std::string("b"), std::string("B")}) ASSERT_TRUE(a_->SaveDevice(DeviceOf(id), {}));
  EXPECT_EQ(*b_->ListDevices(), (std::vector<std::string>{"B", "b", odd}));
  EXPECT_TRUE(b_->LoadDevice(odd)) << "found by the same bytes";
}

TEST_F(Servers, PrintWhatASaveReplacesInTheOrderWritten) {
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}, {"AAE=", "A", 1, "sig"}};
  const KeyID one_new[] = {{"AAEC", "A", 2, "sig"}, {"AAAA", "A", 2, "sig"}};
  base::StdoutCapture out;
  const auto saved = [] { std::fputs("saved\n", stdout), std::fflush(stdout); };
  ASSERT_TRUE(a_->SaveDevice(DeviceOf("A"), keys, saved));
  ASSERT_TRUE(b_->RegisterDevice(DeviceOf("A"), one_new, saved));
  EXPECT_EQ(out.Take(), "saved\nRemoving file\nsaved\nRemoving file\n");
}

TEST_F(Servers, ARegistrationIsWholeOrNothing) {
  // A key record that can't be read fails the check: nothing is written.
  Sql("broken", "INSERT INTO key_records (key_id, device, record) VALUES ('AAEC', 'X', 'not json')");
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}};
  auto failed = a_->RegisterDevice(DeviceOf("A", "alice"), keys);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::kMalformed);
  EXPECT_EQ(b_->LoadDevice("A").error().kind, Error::kMissing);
}

TEST_F(Servers, RacingRegistrationsOfOneDeviceLetOneOwnerIn) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = "D" + std::to_string(round);
    Result<store::SavedDevice> alice, bob;
    std::atomic<bool> go = false;
    std::thread other([&] {
      while (!go) std::this_thread::yield();
      bob = b_->RegisterDevice(DeviceOf(id, "bob"), {});
    });
    go = true;
    alice = a_->RegisterDevice(DeviceOf(id, "alice"), {});
    other.join();
    ASSERT_NE(alice.has_value(), bob.has_value()) << "round " << round;
    const auto& lost = alice ? bob : alice;
    EXPECT_EQ(lost.error().kind, Error::kForbidden);
    EXPECT_EQ(a_->LoadDevice(id)->Subject, alice ? "alice" : "bob");
  }
}

TEST_F(Servers, ShareTheNonceCountAndEachClientsBudget) {
  ASSERT_TRUE(a_->PutNonce({NonceOf('A'), "nonce", 100, "", ""}));
  ASSERT_TRUE(b_->PutNonce({NonceOf('B'), "nonce", 300, "", ""}));
  ASSERT_TRUE(b_->PutNonce({NonceOf('A'), "nonce", 200, "", ""})) << "replaced, not counted twice";
  EXPECT_EQ(a_->NonceCount(), 2u);
  EXPECT_EQ(Sql("ttl", "SELECT ttl FROM nonces WHERE nonce = $1::text", {Text(NonceOf('A'))}).Int(0, 0), 200);
  EXPECT_EQ(b_->DeleteExpiredNonces(250), 1u);
  EXPECT_EQ(a_->NonceCount(), 1u);
  EXPECT_EQ(Sql("rows", "SELECT count(*) FROM nonces").Int(0, 0), 1);

  EXPECT_TRUE(a_->TakeNonceBudget("192.0.2.1:1000"));
  EXPECT_TRUE(b_->TakeNonceBudget("192.0.2.1:1001"));
  auto spent = a_->TakeNonceBudget("192.0.2.1:1002");
  ASSERT_FALSE(spent) << "the budget is the site's, not each server's";
  EXPECT_EQ(spent.error(), std::chrono::seconds(1));
  EXPECT_FALSE(b_->TakeNonceBudget("192.0.2.1:1003"));
  EXPECT_TRUE(b_->TakeNonceBudget("[2001:db8:1:2::1]:1000"));
  EXPECT_TRUE(a_->TakeNonceBudget("[2001:db8:1:2::2]:1000"));
  EXPECT_FALSE(b_->TakeNonceBudget("[2001:db8:1:2::3]:1000")) << "one /64 network";
}

// Many requests at once on two servers, gathered into batches: each
// client's budget and the cap hold across them, as one request at a time.
// The requests are all asked before any is answered: no caller waits.
TEST_F(Servers, IssueNoncesInBatchesWithinEachBudgetAndTheCap) {
  RecordStore a(NewPool(4), store::NonceBudget{0.001, 50}), b(NewPool(4), store::NonceBudget{0.001, 50});
  struct Tally {
    std::atomic<int> issued = 0, over_budget = 0, full = 0, failed = 0;
  };
  // `per_client` requests from each of two clients, half through each
  // server, with room for `most` records.
  const auto issue = [&](int per_client, std::size_t most, Tally& tally) {
    std::latch answered(2 * per_client);
    for (int i = 0; i < 2 * per_client; ++i) {
      std::string bytes(32, static_cast<char>(i % 16));
      bytes[1] = static_cast<char>(i), bytes[2] = static_cast<char>(i >> 8), bytes[4] = static_cast<char>(most);
      const store::Nonce nonce{protocol::Base64Std(bytes), "nonce", 100, "", ""};
      const std::string client = i % 2 ? "192.0.2.1:1000" : "192.0.2.2:1000";
      (i / 2 % 2 ? a : b).IssueNonce(client, nonce, most, [&](std::expected<void, store::NonceRefusal> issued) {
        if (issued) ++tally.issued;
        else if (issued.error().reason == store::NonceRefusal::kOverBudget) ++tally.over_budget;
        else if (issued.error().reason == store::NonceRefusal::kFull) ++tally.full;
        else ++tally.failed;
        answered.count_down();
      });
    }
    answered.wait();
  };
  // Each round after the last: budgets full again, the records kept.
  const struct {
    int per_client;
    std::size_t most;
    int issued, over_budget, full;
    std::size_t kept;
  } rounds[] = {
      {80, 1000, 100, 60, 0, 100},  // 50 for each client
      {40, 130, 30, 0, 50, 130},    // room for 130 records, 100 kept
  };
  for (const auto& round : rounds) {
    Sql("refill", "DELETE FROM nonce_budgets");
    Tally tally;
    issue(round.per_client, round.most, tally);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.issued, round.issued) << round.most;
    EXPECT_EQ(tally.over_budget, round.over_budget) << round.most;
    EXPECT_EQ(tally.full, round.full) << round.most;
    EXPECT_EQ(a.NonceCount(), round.kept);
  }
}

TEST_F(Servers, SweepOnlyWhereTheSweepLockIsFree) {
  ASSERT_TRUE(a_->PutNonce({NonceOf('A'), "nonce", 100, "", ""}));
  auto holder = pools_.front()->Take();
  ASSERT_TRUE(holder);
  const std::string key = std::to_string(kSweepLock);
  ASSERT_TRUE(holder->Exec(Statement{"hold", "SELECT pg_advisory_lock($1::bigint)"}, {Text(key)}));
  EXPECT_EQ(a_->DeleteExpiredNonces(200), 0u) << "another server sweeps";
  EXPECT_EQ(b_->NonceCount(), 1u);
  ASSERT_TRUE(holder->Exec(Statement{"release", "SELECT pg_advisory_unlock($1::bigint)"}, {Text(key)}));
  EXPECT_EQ(b_->DeleteExpiredNonces(200), 1u);
  EXPECT_EQ(a_->NonceCount(), 0u);
}

TEST_F(Servers, SweepABacklogLongerThanABatch) {
  Sql("backlog", "WITH made AS (INSERT INTO nonces (nonce, ttl, slot, record) "
                 "SELECT 'n' || i, i % 3, 0, '\\x7b7d' FROM generate_series(1, 12001) AS i RETURNING 1) "
                 "UPDATE nonce_count SET n = (SELECT count(*) FROM made) WHERE slot = 0");
  ASSERT_EQ(a_->NonceCount(), 12001u);
  EXPECT_EQ(a_->DeleteExpiredNonces(2), 8001u) << "TTL 0 and 1, not 2";
  EXPECT_EQ(b_->NonceCount(), 4000u);
  EXPECT_EQ(Sql("rows", "SELECT count(*) FROM nonces").Int(0, 0), 4000);
}

// Two servers at once: one spends a nonce, one rotates a refresh token; the
// others find them spent.
TEST_F(Servers, SpendANonceAndRotateARefreshTokenOnceBetweenThem) {
  ASSERT_TRUE(a_->PutNonce({NonceOf('N'), "nonce", 200, "", ""}));
  const std::string first(64, 'a');
  ASSERT_TRUE(a_->PutRefreshToken({first, std::string(32, 'f'), "alice", "A", "AAEC", "client", 100, 1000, 5000,
                                   store::kRefreshLive}));
  std::vector<std::string> next;
  for (char c = '0'; c < '8'; ++c) next.emplace_back(64, c);
  std::atomic<int> consumed{0}, rotated{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      RecordStore& server = i % 2 ? *a_ : *b_;
      while (!go) std::this_thread::yield();
      consumed += server.ConsumeNonce(NonceOf('N'), 150).value_or(store::NonceUse::kUnknown) ==
                  store::NonceUse::kConsumed;
      auto outcome = server.UseRefreshToken({first, "AAEC", "client", next[static_cast<std::size_t>(i)], 150, 100});
      EXPECT_TRUE(outcome) << outcome.error().text;
      rotated += outcome && outcome->use == store::RefreshUse::kRotated;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(consumed.load(), 1);
  EXPECT_EQ(rotated.load(), 1);
  EXPECT_TRUE(b_->RefreshTokensOf("alice")->empty()) << "the others' replays ended the family";
}

}  // namespace
}  // namespace postgres
