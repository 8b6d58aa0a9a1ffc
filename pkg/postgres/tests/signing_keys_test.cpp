// The signing keys shared by several servers: one current key made however
// many start at once, and a rotation on one seen by the others.
#include "pkg/postgres/signing_keys.h"

#include "pkg/base/tests/capture.h"
#include "pkg/postgres/tests/database_fixture.h"

#include <thread>

namespace postgres {
namespace {

using store::KeyRole;

class SharedKeys : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Migrate(NewPool()));
    a_ = std::make_unique<SigningKeys>(NewPool());
    b_ = std::make_unique<SigningKeys>(NewPool());
  }

  std::unique_ptr<SigningKeys> a_, b_;
};

TEST_F(SharedKeys, ServersStartingTogetherShareOneCurrentKey) {
  base::StdoutCapture out;
  Result<protocol::SigningKey> first, second;
  std::thread other([&] { second = b_->Current(); });
  first = a_->Current();
  other.join();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(first->KID, second->KID);
  EXPECT_EQ(a_->Current()->KID, first->KID);
  const std::string printed = out.Take();
  EXPECT_TRUE(printed.starts_with("No flat file JWKS stored, creating one\n")) << printed;
  EXPECT_TRUE(printed.ends_with("jwks file exists. reading\n")) << printed;
  EXPECT_EQ(Sql("count", "SELECT count(*) FROM signing_keys").Int(0, 0), 1);
}

TEST_F(SharedKeys, ARotationOnOneServerIsSeenByTheOthers) {
  base::StdoutCapture quiet;
  auto current = a_->Current();
  ASSERT_TRUE(current);
  auto staged = b_->Stage();
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ((*a_->Staged())->KID, staged->KID);

  auto ring = a_->Activate();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, staged->KID);
  EXPECT_EQ(ring->current.Category, "currentKey");
  EXPECT_EQ(ring->previous->KID, current->KID);
  EXPECT_EQ(ring->previous->Category, "previousKey");
  auto seen = b_->Load();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->current.KID, staged->KID);
  EXPECT_FALSE(seen->next);
  EXPECT_EQ(seen->previous->KID, current->KID);
  EXPECT_EQ(b_->Current()->KID, staged->KID);

  EXPECT_EQ(b_->Activate().error().kind, Error::kMissing) << "nothing staged";
  EXPECT_EQ(b_->Stage().error().kind, Error::kRefused) << "the previous key is still kept";
  EXPECT_EQ(a_->Retire()->KID, current->KID);
  EXPECT_FALSE(*b_->Previous());
  EXPECT_EQ(a_->Location(KeyRole::kNext), "database: signing key next");
}

// The encryption keys live in the same table under roles of their own: a
// ring of their own, made and rotated apart from the signing keys.
TEST_F(SharedKeys, EncryptionKeysAreARingOfTheirOwnInTheSameTable) {
  SigningKeys encryption(NewPool(), store::KeyUse::kEncryption);
  base::StdoutCapture out;
  auto signing = a_->Current();
  auto first = encryption.Current();
  ASSERT_TRUE(signing && first) << (first ? "" : first.error().text);
  EXPECT_NE(first->KID, signing->KID);
  EXPECT_EQ(first->KID, *protocol::DeviceKeyID(*first->PrivateKey()));
  EXPECT_EQ(encryption.Current()->KID, first->KID);
  ASSERT_TRUE(encryption.Stage());
  ASSERT_TRUE(encryption.Activate());
  EXPECT_EQ((*encryption.Previous())->KID, first->KID);
  EXPECT_EQ(a_->Current()->KID, signing->KID);
  EXPECT_FALSE(*a_->Previous());
  EXPECT_EQ(encryption.Location(KeyRole::kPrevious), "database: encryption key previous");
  EXPECT_EQ(Sql("roles", "SELECT string_agg(role, ',' ORDER BY role) FROM signing_keys").Text(0, 0),
            "current,encryption-current,encryption-previous");
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("No encryption key stored, creating one\n"), std::string::npos) << printed;
}

TEST_F(SharedKeys, ActivationFinishesOneCutShort) {
  base::StdoutCapture quiet;
  ASSERT_TRUE(a_->Current());
  auto staged = a_->Stage();
  ASSERT_TRUE(staged);
  // Left as a rotation written step by step stops after the current record.
  Sql("cut", "UPDATE signing_keys SET record = (SELECT record FROM signing_keys WHERE role = 'next') "
             "WHERE role = 'current'");
  auto ring = b_->Activate();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, staged->KID);
  EXPECT_FALSE(*a_->Staged());
}

TEST_F(SharedKeys, StepsRacingOnTwoServersTakeTurns) {
  base::StdoutCapture quiet;
  ASSERT_TRUE(a_->Current());
  for (int round = 0; round < 5; ++round) {
    Result<protocol::SigningKey> first, second;
    std::thread other([&] { second = b_->Stage(); });
    first = a_->Stage();
    other.join();
    ASSERT_NE(first.has_value(), second.has_value()) << "exactly one stages a key";
    const Result<protocol::SigningKey>& refused = first ? second : first;
    EXPECT_EQ(refused.error().kind, Error::kRefused) << refused.error().text;
    const std::string staged = (first ? first : second)->KID;
    EXPECT_EQ((*b_->Staged())->KID, staged) << "the winner's key is the one kept";

    Result<store::KeyRing> activated, again;
    std::thread activating([&] { again = b_->Activate(); });
    activated = a_->Activate();
    activating.join();
    ASSERT_NE(activated.has_value(), again.has_value()) << "exactly one activates";
    EXPECT_EQ((activated ? activated : again)->current.KID, staged);
    ASSERT_TRUE(b_->Retire());
    EXPECT_EQ(a_->Retire().error().kind, Error::kMissing);
  }
}

TEST_F(SharedKeys, AServerKeepsItsCurrentKeyUntilAnotherChangesIt) {
  base::StdoutCapture quiet;
  auto current = a_->Current();
  ASSERT_TRUE(current);
  // Listening only from now on: no notice of the key's making is on its way.
  Changes changes(ChangesOptions{.conninfo = conninfo_});
  SigningKeys server(NewPool(), store::KeyUse::kSigning, &changes);
  ASSERT_TRUE(WaitUntil([&] { return changes.Current() != Changes::kNone; }));
  EXPECT_FALSE(server.HoldsCurrent());
  ASSERT_EQ(server.Current()->KID, current->KID);
  EXPECT_TRUE(server.HoldsCurrent());
  // Changed behind the server's back, announcing nothing: the kept key
  // answers.
  Sql("behind", "UPDATE signing_keys SET record = convert_to('{}', 'UTF8') WHERE role = 'current'");
  EXPECT_EQ(server.Current()->KID, current->KID);

  // A rotation by a tool reaches it.
  ASSERT_TRUE(a_->Put({*current, std::nullopt, std::nullopt}));
  const std::uint64_t before = changes.Current();
  ASSERT_TRUE(a_->Stage());
  auto ring = a_->Activate();
  ASSERT_TRUE(ring);
  ASSERT_TRUE(WaitUntil([&] { return changes.Current() != before; }));
  EXPECT_FALSE(server.HoldsCurrent());
  EXPECT_EQ(server.Current()->KID, ring->current.KID);
}

}  // namespace
}  // namespace postgres
