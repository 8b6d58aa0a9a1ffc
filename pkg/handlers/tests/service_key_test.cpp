// Runs with PSSO_JWKSFILEPATH naming a file in a directory of its own inside
// the build directory (set by the build); one test, so that nothing else uses that file meanwhile.
#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/jwks.h"
#include "pkg/base/tests/capture.h"
#include "pkg/handlers/token.h"
#include "protocol/base64.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace handlers {
namespace {

std::string X(const protocol::Key& key) { return protocol::Base64URL(protocol::P256PublicPoint(key)->substr(1, 32)); }

// The key follows the record file: a replaced record is used by the next call.
TEST(ServiceKey, FollowsTheRecordFile) {
  const std::string path = constants::JWKSFilepath;
  const testing_support::ScratchDir dir(std::filesystem::path(path).parent_path());
  ASSERT_EQ(dir.refusal(), "");
  base::StdoutCapture quiet;

  auto first = ServiceSigningKey();
  ASSERT_TRUE(first);
  auto stored = file::GetJWKS();
  ASSERT_TRUE(stored);
  EXPECT_EQ(X(*first), stored->X);
  EXPECT_EQ(X(*ServiceSigningKey()), stored->X);  // unchanged record, same key

  auto replacement = protocol::CreateJWKS();
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(file::Save(*replacement, path));
  EXPECT_EQ(X(*ServiceSigningKey()), replacement->X);

  protocol::JWKS broken = *replacement;
  broken.Pem = "no key here";
  ASSERT_TRUE(file::Save(broken, path));
  quiet.Take();
  base::StdoutCapture out;
  auto refused = ServiceSigningKey();
  ASSERT_FALSE(refused);
  EXPECT_EQ(out.Take(), "jwks file exists. reading\n" + refused.error());  // no line feed after the error
}

}  // namespace
}  // namespace handlers
