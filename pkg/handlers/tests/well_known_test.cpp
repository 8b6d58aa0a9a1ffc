// The key set follows the signing keys while the server runs: a rotation
// made elsewhere is published without a restart, and keys that can't be
// read leave the published set as it was.
#include "pkg/handlers/well_known.h"

#include "pkg/base/tests/capture.h"
#include "pkg/store/memory_signing_keys.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace handlers {
namespace {

// The key ids of a key set document, in order.
std::vector<std::string> KeyIDs(const std::string& jwks) {
  std::vector<std::string> ids;
  const boost::json::value document = boost::json::parse(jwks);
  for (const auto& key : document.at("keys").as_array()) {
    ids.emplace_back(key.at("kid").as_string());
  }
  return ids;
}

// Signing keys whose records can't be read, as when a database is gone.
class Unreachable final : public store::SigningKeys {
 public:
  base::Result<protocol::SigningKey> Current() override { return Fail(); }
  std::string Location(store::KeyRole) const override { return "nowhere"; }

 protected:
  base::Result<std::optional<protocol::SigningKey>> Read(store::KeyRole) const override { return Fail(); }
  base::Result<void> Write(store::KeyRole, const protocol::SigningKey&) override { return Fail(); }
  base::Result<void> Delete(store::KeyRole) override { return Fail(); }

 private:
  static std::unexpected<base::Error> Fail() {
    return std::unexpected(base::Error{base::Error::kUnavailable, "gone"});
  }
};

TEST(KeySet, FollowsARotationWhileServed) {
  store::MemorySigningKeys keys;
  auto documents = BuildDocuments(keys);
  ASSERT_TRUE(documents);
  const auto current = keys.Current()->KID;
  const std::shared_ptr<const std::string> served = documents->KeySet();
  EXPECT_EQ(KeyIDs(*served), std::vector<std::string>{current});

  base::StdoutCapture out;
  documents->RefreshKeySet(keys);
  EXPECT_EQ(out.SoFar(), "") << "nothing changed, nothing said";
  EXPECT_EQ(documents->KeySet(), served) << "the same document";

  const auto staged = keys.Stage()->KID;
  documents->RefreshKeySet(keys);
  EXPECT_EQ(KeyIDs(*documents->KeySet()), (std::vector<std::string>{current, staged}));
  EXPECT_EQ(KeyIDs(*served), std::vector<std::string>{current}) << "a document being sent stays whole";
  ASSERT_TRUE(keys.Activate());
  documents->RefreshKeySet(keys);
  EXPECT_EQ(KeyIDs(*documents->KeySet()), (std::vector<std::string>{staged, current}));
  ASSERT_TRUE(keys.Retire());
  documents->RefreshKeySet(keys);
  EXPECT_EQ(KeyIDs(*documents->KeySet()), std::vector<std::string>{staged});
  EXPECT_EQ(out.Take(), "Key set changed: publishing " + current + " " + staged + "\n" +
                            "Key set changed: publishing " + staged + " " + current + "\n" +
                            "Key set changed: publishing " + staged + "\n");
}

TEST(KeySet, StaysAsPublishedWhileTheKeysCannotBeRead) {
  store::MemorySigningKeys keys;
  auto documents = BuildDocuments(keys);
  ASSERT_TRUE(documents);
  const std::string before = *documents->KeySet();
  Unreachable gone;
  documents->RefreshKeySet(gone);
  EXPECT_EQ(*documents->KeySet(), before);
}

}  // namespace
}  // namespace handlers
