// Runs with PSSO_JWKSFILEPATH naming a file in a directory of its own (set by
// the build); one test, so that nothing else uses that file meanwhile. The
// whole rotation through the server is tested end to end; here are the
// states only a cut-short activation leaves behind.
#include "pkg/file/key_rotation.h"

#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/jwks.h"
#include "pkg/base/tests/capture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace file {
namespace {

TEST(KeyRotation, StepsRefuseOutOfOrderAndACutShortActivationFinishes) {
  const std::string path = constants::JWKSFilepath;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  base::StdoutCapture quiet;

  EXPECT_EQ(LoadKeyRing().error().kind, RotationError::kMissing);
  EXPECT_EQ(StageNextKey().error().kind, RotationError::kMissing);
  auto a = GetJWKS();
  ASSERT_TRUE(a);
  EXPECT_EQ(ActivateNextKey().error().kind, RotationError::kMissing);
  EXPECT_EQ(RetirePreviousKey().error().kind, RotationError::kMissing);

  auto b = StageNextKey();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Category, "nextKey");
  EXPECT_EQ(StageNextKey().error().kind, RotationError::kRefused);

  // Cut short after the previous record was written: the signing key is
  // still a, and running the activation again finishes it.
  protocol::JWKS kept = *a;
  kept.Category = "previousKey";
  ASSERT_TRUE(Save(kept, PreviousJWKSPath()));
  auto ring = ActivateNextKey();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, b->KID);
  EXPECT_EQ(ring->previous->KID, a->KID);
  EXPECT_FALSE(ring->next);
  auto stored = LoadKeyRing();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->current.KID, b->KID);
  EXPECT_EQ(stored->current.Category, "currentKey");
  EXPECT_EQ(stored->current.Pem, b->Pem);
  EXPECT_EQ(stored->previous->Category, "previousKey");
  EXPECT_FALSE(std::filesystem::exists(NextJWKSPath()));

  // A previous key still kept refuses the next rotation.
  EXPECT_EQ(StageNextKey().error().kind, RotationError::kRefused);
  ASSERT_TRUE(RetirePreviousKey());
  auto c = StageNextKey();
  ASSERT_TRUE(c);

  // Cut short after the key record was replaced: only the staged record is
  // left to delete, and the previous key stays b.
  ASSERT_TRUE(Save(*c, path));
  protocol::JWKS previous = *b;
  ASSERT_TRUE(Save(previous, PreviousJWKSPath()));
  ring = ActivateNextKey();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, c->KID);
  EXPECT_EQ(ring->previous->KID, b->KID);
  EXPECT_FALSE(std::filesystem::exists(NextJWKSPath()));

  // A staged key while another previous key is kept: refused, nothing moves.
  ASSERT_TRUE(Save(*a, NextJWKSPath()));
  EXPECT_EQ(ActivateNextKey().error().kind, RotationError::kRefused);
  EXPECT_EQ(LoadKeyRing()->current.KID, c->KID);

  // A damaged record is a storage error that names its file.
  std::filesystem::resize_file(PreviousJWKSPath(), 0);
  auto damaged = LoadKeyRing();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, RotationError::kStorage);
  EXPECT_EQ(damaged.error().text, PreviousJWKSPath() + ": error reading file");
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace file
