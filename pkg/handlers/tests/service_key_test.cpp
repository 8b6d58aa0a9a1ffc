// The key record lies in a directory of the build's (LANYARD_SERVICE_KEY_TEST_DIR).
#include "pkg/store/file_signing_keys.h"
#include "pkg/store/record_file.h"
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
  const std::string path = LANYARD_SERVICE_KEY_TEST_DIR "/jwks.json";
  store::FileSigningKeys keys(path);
  const testing_support::ScratchDir dir(std::filesystem::path(path).parent_path());
  ASSERT_EQ(dir.refusal(), "");
  base::StdoutCapture quiet;

  auto first = ServiceSigningKey(keys);
  ASSERT_TRUE(first);
  auto stored = keys.Current();
  ASSERT_TRUE(stored);
  EXPECT_EQ(X(*first), stored->X);
  EXPECT_EQ(X(*ServiceSigningKey(keys)), stored->X);  // unchanged record, same key

  auto replacement = protocol::CreateSigningKey();
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(store::Save(*replacement, path));
  EXPECT_EQ(X(*ServiceSigningKey(keys)), replacement->X);

  protocol::SigningKey broken = *replacement;
  broken.Pem = "no key here";
  ASSERT_TRUE(store::Save(broken, path));
  quiet.Take();
  base::StdoutCapture out;
  auto refused = ServiceSigningKey(keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(out.Take(), "jwks file exists. reading\n" + refused.error());  // no line feed after the error
}

}  // namespace
}  // namespace handlers
