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

#include "tests/support/issued_nonce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace store {
namespace {

// One value for each implementation under test; StoreName turns it into the last part of the
// test's name.
enum class Backend { kMemory, kFiles, kPostgres };

// Builds the store named by the test parameter, empty and with the same nonce budget for each
// backend, so the test bodies never need to know which one they run against. The budget {1, 2}
// lets two nonces through for an address before refusing; the tests below count on that.
class Contract : public RecordFiles, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    RecordFiles::SetUp();
    switch (GetParam()) {
      case Backend::kMemory: records_ = std::make_unique<MemoryRecordStore>(NonceBudget{1, 2}); break;
      case Backend::kFiles:
        records_ = std::make_unique<FileRecordStore>(Directories{dir_ + "/devices", dir_ + "/keys", dir_ + "/nonce", dir_ + "/refresh"},
                                                     NonceBudget{1, 2});
        break;
      case Backend::kPostgres: {
        const auto database = postgres::TestDatabase();
        // Skipping in SetUp also keeps the test body from running, so records_ may stay null here.
        if (!database) GTEST_SKIP() << "no database: run under tests/postgres/postgres.sh exec";
        pool_ = std::make_unique<postgres::Pool>(postgres::PoolOptions{.conninfo = *database, .size = 2});
        // The database outlives a single test, unlike the temporary directory, so the schema is
        // dropped and built anew to start each test without records.
        ASSERT_TRUE(postgres::DropSchema(*pool_));
        ASSERT_TRUE(postgres::Migrate(*pool_));
        records_ = std::make_unique<postgres::RecordStore>(*pool_, NonceBudget{1, 2});
        break;
      }
    }
  }

  // Without a subject the issuer is left empty as well, which makes a device that has no owner.
  static Device DeviceOf(const std::string& id, const std::string& subject = "") {
    return {id, "pssodevice", "sig", "enc", "kx", 1, subject.empty() ? "" : "https://op.test", subject};
  }

  // Declared before records_, so it is destroyed after the store that was built on it.
  std::unique_ptr<postgres::Pool> pool_;
  std::unique_ptr<RecordStore> records_;
};

TEST_P(Contract, SavesFindsListsAndRemovesADevicesRecords) {
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}, {"AAE=", "A", 1, "sig"}};
  std::vector<std::string> steps;
  // The callback runs between the two writes, and steps records what a reader finds at that
  // moment. It calls back into the same store, so an implementation that held a non-recursive lock
  // across the callback would hang here.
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

  // An id of the wrong form is refused, while a well-formed id with no record is missing; callers
  // can tell the two apart by the error's kind.
  EXPECT_EQ(records_->LoadDevice("a/b").error().kind, Error::kRefused);
  EXPECT_EQ(records_->FindKey("not base64!").error().kind, Error::kRefused);
  EXPECT_EQ(records_->FindKey("").error().kind, Error::kRefused);
  EXPECT_EQ(records_->LoadDevice("C").error().kind, Error::kMissing);
  EXPECT_EQ(records_->FindKey("AAAA").error().kind, Error::kMissing);
  // The key record names device B but is handed over with device A, and a save takes only keys
  // that belong to its own device.
  const KeyID foreign[] = {{"AAAA", "B", 1, "sig"}};
  EXPECT_EQ(records_->SaveDevice(DeviceOf("A"), foreign).error().kind, Error::kRefused);

  auto removed = records_->RemoveDevice("A");
  ASSERT_TRUE(removed);
  // The device's own record and its two keys make 3.
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_EQ(records_->FindKey("AAEC").error().kind, Error::kMissing);
  EXPECT_EQ(records_->LoadDevice("A").error().kind, Error::kMissing);
  EXPECT_EQ(records_->RemoveDevice("A").error().kind, Error::kMissing);
  EXPECT_EQ(records_->RemoveDevice("a/b").error().kind, Error::kRefused);
}

TEST_P(Contract, ARegistrationReplacesOnlyItsOwnersRecords) {
  // Alice's device A holds the key id AAEC. Bob is refused both ways in: by registering the same
  // device, and by registering a new device that claims her key id.
  const KeyID alices[] = {{"AAEC", "A", 1, "sig"}};
  ASSERT_TRUE(records_->RegisterDevice(DeviceOf("A", "alice"), alices));
  EXPECT_EQ(records_->RegisterDevice(DeviceOf("A", "bob"), {}).error().kind, Error::kForbidden);
  const KeyID taken[] = {{"AAEC", "B", 1, "sig"}};
  EXPECT_EQ(records_->RegisterDevice(DeviceOf("B", "bob"), taken).error().kind, Error::kForbidden);
  // Device B was free to take, so its absence shows that the key's owner is checked before the
  // device is written.
  EXPECT_EQ(records_->LoadDevice("B").error().kind, Error::kMissing) << "nothing written";
  // The owner's own key id moves to the owner's other device.
  ASSERT_TRUE(records_->RegisterDevice(DeviceOf("B", "alice"), taken));
  EXPECT_EQ(records_->FindKey("AAEC")->Device, "B");
  // A device without owner is taken over.
  ASSERT_TRUE(records_->SaveDevice(DeviceOf("C"), {}));
  EXPECT_TRUE(records_->RegisterDevice(DeviceOf("C", "bob"), {}));
}

TEST_P(Contract, CountsNoncesUntilTheyExpireAndBoundsEachClient) {
  // 42 letters, an A and the padding sign make 44 characters, the base64 length of 32 bytes. The
  // shorter value below is valid base64 too but is refused as a nonce.
  const std::string a = std::string(42, 'A') + "A", b = std::string(42, 'B') + "A";
  ASSERT_TRUE(records_->PutNonce({a + "=", "nonce", 100, "", ""}));
  ASSERT_TRUE(records_->PutNonce({b + "=", "nonce", 200, "", ""}));
  EXPECT_EQ(records_->PutNonce({"AAEC", "nonce", 200, "", ""}).error().kind, Error::kRefused);
  EXPECT_EQ(records_->NonceCount(), 2u);
  // At 150 the nonce with TTL 100 has expired and the one with TTL 200 has not, so one goes and
  // one stays.
  EXPECT_EQ(records_->DeleteExpiredNonces(150), 1u);
  EXPECT_EQ(records_->NonceCount(), 1u);

  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.1:1000"));
  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.1:1001"));
  EXPECT_FALSE(records_->TakeNonceBudget("192.0.2.1:1002")) << "one address, whatever its port";
  // Another address has a budget of its own, untouched by the one just spent.
  EXPECT_TRUE(records_->TakeNonceBudget("192.0.2.2:1000"));
}

TEST_P(Contract, IssuesANonceWithinTheBudgetAndTheCap) {
  // Makes a distinct well-formed nonce for each letter; the TTL of 100 plays no part in this test,
  // which never sweeps or consumes.
  const auto nonce = [](char c) { return Nonce{std::string(42, c) + "A=", "nonce", 100, "", ""}; };
  ASSERT_TRUE(testing_support::IssuedNonce(*records_, "192.0.2.1:1000", nonce('A'), 2));
  EXPECT_EQ(records_->NonceCount(), 1u);
  // One nonce is held already and the cap given here is 1, so the store is full although this
  // address has budget left.
  auto full = testing_support::IssuedNonce(*records_, "192.0.2.2:1000", nonce('B'), 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, NonceRefusal::kFull);
  // With a cap of 2 there is room, so the refusal comes from storing the nonce itself. The reason
  // is then kFailed, and the store's own error is carried inside it.
  auto refused = testing_support::IssuedNonce(*records_, "192.0.2.2:1000", {"AAEC", "nonce", 100, "", ""}, 2);
  ASSERT_FALSE(refused) << "budget and count allow it, the nonce does not";
  EXPECT_EQ(refused.error().reason, NonceRefusal::kFailed);
  EXPECT_EQ(refused.error().error.kind, Error::kRefused);
  EXPECT_EQ(records_->NonceCount(), 1u) << "only the one issued is kept";

  // The same address with another port takes the second and last of its budget; the cap of 10
  // keeps fullness out of the picture.
  ASSERT_TRUE(testing_support::IssuedNonce(*records_, "192.0.2.1:1001", nonce('C'), 10));
  auto spent = testing_support::IssuedNonce(*records_, "192.0.2.1:1002", nonce('D'), 10);
  ASSERT_FALSE(spent) << "the address's budget of 2 is spent";
  EXPECT_EQ(spent.error().reason, NonceRefusal::kOverBudget);
  EXPECT_EQ(spent.error().retry_after, std::chrono::seconds(1));
  // The nonces made from A and C are held; the other three attempts left nothing behind.
  EXPECT_EQ(records_->NonceCount(), 2u);
}

// Runs `use` on eight threads at once; the results in no particular order.
template <typename Use>
auto Racing(Use use) {
  // The vector has its full size before any thread starts, so the references the threads write
  // through stay valid and each thread has a slot to itself. The type that `use` returns must be
  // default-constructible.
  std::vector<decltype(use())> results(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      result = use();
    });
  }
  // The threads spin until this is set, after the last of them has been created, so that the calls
  // start close together instead of one by one.
  go = true;
  for (auto& thread : threads) thread.join();
  return results;
}

TEST_P(Contract, ANonceIsConsumedOnceAndKeptUntilItsTTL) {
  const std::string live = std::string(42, 'L') + "A=", old = std::string(42, 'O') + "A=",
                    raced = std::string(42, 'R') + "A=";
  // The times are chosen around the 100 used below: 200 is still live then and 99 is already over.
  for (const auto& [nonce, ttl] : {std::pair{live, 200}, {old, 99}, {raced, 200}}) {
    ASSERT_TRUE(records_->PutNonce({nonce, "nonce", ttl, "", ""}));
  }
  EXPECT_EQ(*records_->ConsumeNonce(live, 100), NonceUse::kConsumed);
  EXPECT_EQ(*records_->ConsumeNonce(live, 100), NonceUse::kSpent);
  EXPECT_EQ(*records_->ConsumeNonce(old, 100), NonceUse::kExpired);
  EXPECT_EQ(*records_->ConsumeNonce(std::string(42, 'U') + "A=", 100), NonceUse::kUnknown);
  // A value that could not be a nonce is answered like one never issued, not with an error.
  EXPECT_EQ(*records_->ConsumeNonce("not a nonce/", 100), NonceUse::kUnknown);
  // The spent record has to stay, or a second use would look like an unknown nonce instead of a
  // spent one.
  EXPECT_EQ(records_->NonceCount(), 3u) << "a spent record is kept";

  // Eight threads present the same nonce. Exactly one may get kConsumed, which holds only if
  // checking and marking the record are a single step.
  const auto uses = Racing([&] { return records_->ConsumeNonce(raced, 100); });
  int consumed = 0;
  for (const auto& use : uses) {
    ASSERT_TRUE(use) << use.error().text;
    EXPECT_TRUE(*use == NonceUse::kConsumed || *use == NonceUse::kSpent);
    consumed += *use == NonceUse::kConsumed;
  }
  EXPECT_EQ(consumed, 1);

  // At 201 the TTLs 200, 99 and 200 have all passed, so the unused expired nonce goes along with
  // the two spent ones.
  EXPECT_EQ(records_->DeleteExpiredNonces(201), 3u) << "spent records go with their TTL";
  EXPECT_EQ(records_->NonceCount(), 0u);
  EXPECT_EQ(*records_->ConsumeNonce(live, 100), NonceUse::kUnknown);
}

// A token hash is 64 characters here; the callers use digits and the letters a to f, which keeps
// each one a well-formed hex string.
std::string HashOf(char c) { return std::string(64, c); }
// Hashes that outlive the requests naming them.
const std::string kA = HashOf('a'), kB = HashOf('b'), kC = HashOf('c'), kD = HashOf('d'), kF = HashOf('f');

// A live token that starts a family: issued at 1000, expiring at 2000, in a family that ends at
// 5000. The family's name is 32 copies of the hash's letter, so different letters give separate
// families.
RefreshToken FirstToken(char hash, const std::string& user, const std::string& device) {
  return {HashOf(hash), std::string(32, hash), user, device, "AAEC", "client", 1000, 2000, 5000, kRefreshLive};
}

TEST_P(Contract, ARefreshTokenRotatesOnceAndItsReuseEndsItsFamily) {
  ASSERT_TRUE(records_->PutRefreshToken(FirstToken('a', "alice", "A")));
  EXPECT_EQ(records_->PutRefreshToken({"AB", "f", "u", "d", "k", "c", 1, 2, 3, kRefreshLive}).error().kind, Error::kRefused);
  // Exchanges token a for token b at time 1500 with a life of 3000; each refusal below changes
  // part of this request.
  const RefreshRequest request{kA, "AAEC", "client", kB, 1500, 3000};

  // Refusals that spend nothing: the token still rotates afterwards.
  const struct {
    std::string_view hash, key_id, client_id;
    std::int64_t now;
    RefreshUse use;
  } refusals[] = {
      {kF, "AAEC", "client", 1500, RefreshUse::kUnknown},
      {"not a hash", "AAEC", "client", 1500, RefreshUse::kUnknown},
      {kA, "AAE=", "client", 1500, RefreshUse::kOtherDevice},
      {kA, "AAEC", "other", 1500, RefreshUse::kOtherClient},
      {kA, "AAEC", "client", 2000, RefreshUse::kExpired},
  };
  // Each refused request presents a token that is unknown, malformed, held by another key or
  // client, or expired. The outcome is a value, not an error. The last row asks at exactly 2000,
  // so a token is already expired at its expiry time.
  for (const auto& refusal : refusals) {
    RefreshRequest refused = request;
    refused.hash = refusal.hash, refused.key_id = refusal.key_id, refused.client_id = refusal.client_id;
    refused.now = refusal.now;
    auto outcome = records_->UseRefreshToken(refused);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->use, refusal.use) << refusal.hash << " " << refusal.key_id << " " << refusal.client_id;
  }

  auto rotated = records_->UseRefreshToken(request);
  ASSERT_TRUE(rotated) << rotated.error().text;
  ASSERT_EQ(rotated->use, RefreshUse::kRotated);
  EXPECT_EQ(rotated->token.Hash, HashOf('b'));
  EXPECT_EQ(rotated->token.Family, std::string(32, 'a'));
  EXPECT_EQ(rotated->token.User, "alice");
  EXPECT_EQ(rotated->token.Issued, 1500);
  // 1500 + 3000 = 4500, which is before the family's end at 5000 and so is not cut short.
  EXPECT_EQ(rotated->token.Expires, 4500);
  EXPECT_EQ(rotated->token.State, kRefreshLive);
  // The replaced token is no longer listed for its user; only its successor is.
  EXPECT_EQ(*records_->RefreshTokensOf("alice"), std::vector<RefreshToken>{rotated->token});

  // The next one's life ends with the family's.
  const RefreshRequest next{kB, "AAEC", "client", kC, 4000, 3000};
  auto last = records_->UseRefreshToken(next);
  ASSERT_TRUE(last);
  // 4000 + 3000 would be 7000, so the family's end at 5000 caps it. Rotating does not extend a
  // family.
  EXPECT_EQ(last->token.Expires, 5000);

  // The first token again: spent, and with it the whole family ends.
  auto reused = records_->UseRefreshToken(request);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->use, RefreshUse::kSpent);
  EXPECT_EQ(reused->token.Family, std::string(32, 'a'));
  // Token c was live until 5000 and had never been used, so at 4100 only the revoked family can
  // stop it.
  const RefreshRequest newest{kC, "AAEC", "client", kD, 4100, 3000};
  EXPECT_EQ(records_->UseRefreshToken(newest)->use, RefreshUse::kRevoked);
  EXPECT_TRUE(records_->RefreshTokensOf("alice")->empty());
}

TEST_P(Contract, RacingRefreshesRotateOnceAndRevokeTheFamily) {
  ASSERT_TRUE(records_->PutRefreshToken(FirstToken('a', "alice", "A")));
  // Each thread takes its own digit, '0' to '7', so the eight requests present one token but offer
  // different successors.
  std::atomic<char> next{'0'};
  const auto outcomes = Racing([&] {
    const std::string hash = HashOf(next++);
    return records_->UseRefreshToken({kA, "AAEC", "client", hash, 1500, 3000});
  });
  int rotated = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().text;
    // A loser that finds the token used gets kSpent and ends the family; one that comes after that
    // may get kRevoked. Which of them a thread sees depends on timing, so both are accepted.
    EXPECT_TRUE(outcome->use == RefreshUse::kRotated || outcome->use == RefreshUse::kSpent ||
                outcome->use == RefreshUse::kRevoked);
    rotated += outcome->use == RefreshUse::kRotated;
  }
  EXPECT_EQ(rotated, 1);
  EXPECT_TRUE(records_->RefreshTokensOf("alice")->empty()) << "the losers' reuse ended the family";
}

TEST_P(Contract, RevokesAUsersOrADevicesFamiliesAndSweepsOldTokens) {
  ASSERT_TRUE(records_->PutRefreshToken(FirstToken('a', "alice", "A")));
  ASSERT_TRUE(records_->PutRefreshToken(FirstToken('b', "alice", "B")));
  ASSERT_TRUE(records_->PutRefreshToken(FirstToken('c', "bob", "A")));
  EXPECT_EQ(records_->RefreshTokensOf("alice")->size(), 2u);

  // Revoking by device crosses users: alice's token a and bob's token c are both on device A,
  // which makes 2 families.
  EXPECT_EQ(*records_->RevokeRefreshFamilies(RefreshOwner::kDevice, "A"), 2u);
  EXPECT_EQ(*records_->RevokeRefreshFamilies(RefreshOwner::kDevice, "A"), 0u) << "ended already";
  EXPECT_EQ(records_->UseRefreshToken({kC, "AAEC", "client", kD, 1500, 3000})->use,
            RefreshUse::kRevoked);
  EXPECT_EQ(records_->RefreshTokensOf("alice")->size(), 1u);
  // Only the family on device B is left to end, because alice's other one went with device A.
  EXPECT_EQ(*records_->RevokeRefreshFamilies(RefreshOwner::kUser, "alice"), 1u);
  EXPECT_TRUE(records_->RefreshTokensOf("alice")->empty());

  // Kept a day past their own end (2000), never past their family's (5000).
  EXPECT_EQ(records_->DeleteExpiredRefreshTokens(5000), 0u);
  // A day past 2000 would be 88400, far beyond 5000, so the family's end decides. At exactly 5000
  // the tokens are still kept, and one second later all three go, revoked or not.
  EXPECT_EQ(records_->DeleteExpiredRefreshTokens(5001), 3u);
  // Once its record is swept, a revoked token can no longer be told from one that never existed.
  EXPECT_EQ(records_->UseRefreshToken({kA, "AAEC", "client", kD, 5001, 3000})->use,
            RefreshUse::kUnknown);
}

std::string StoreName(const ::testing::TestParamInfo<Backend>& backend) {
  // The memory case leaves the switch for the final return, so the function has a value to return
  // on every path.
  switch (backend.param) {
    case Backend::kFiles: return "Files";
    case Backend::kPostgres: return "Postgres";
    case Backend::kMemory: break;
  }
  return "Memory";
}

// Runs every TEST_P above once for each backend, with the name from StoreName as the suffix, such
// as /Files. A new implementation joins by adding its value here, in SetUp and in StoreName.
INSTANTIATE_TEST_SUITE_P(RecordStores, Contract,
                         ::testing::Values(Backend::kMemory, Backend::kFiles, Backend::kPostgres), StoreName);

}  // namespace
}  // namespace store
