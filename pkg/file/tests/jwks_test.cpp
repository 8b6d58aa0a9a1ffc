// Runs with PSSO_JWKSFILEPATH naming a file in a directory of its own inside
// the build directory (set by the build); everything happens in one test so
// that nothing else uses it.
#include "pkg/file/jwks.h"

#include "pkg/constants/constants.h"
#include "pkg/base/tests/capture.h"
#include "protocol/base64.h"
#include "protocol/key.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace file {
namespace {

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(GetJWKS, CreatesOnceThenReadsAndRefusesBadFiles) {
  const std::string path = constants::JWKSFilepath;
  const testing_support::ScratchDir dir(std::filesystem::path(path).parent_path());
  ASSERT_EQ(dir.refusal(), "");

  base::StdoutCapture first_out;
  auto created = GetJWKS();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(first_out.Take(), "No flat file JWKS stored, creating one\n");
  std::ifstream in(path);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored.starts_with(R"({"PK":"jwks","Category":"currentKey","KID":")")) << stored;
  EXPECT_NE(stored.find(R"(","X":")"), std::string::npos);
  EXPECT_LT(stored.find(R"(","Y":")"), stored.find(R"(","D":")"));
  EXPECT_LT(stored.find(R"(","D":")"), stored.find(R"(","Pem":"-----BEGIN EC PRIVATE KEY-----\n)"));

  auto key = created->PrivateKey();
  ASSERT_TRUE(key) << key.error();
  auto point = protocol::P256PublicPoint(*key);
  ASSERT_TRUE(point);
  EXPECT_EQ(created->X, protocol::Base64URL(point->substr(1, 32)));
  EXPECT_EQ(created->Y, protocol::Base64URL(point->substr(33, 32)));

  base::StdoutCapture second_out;
  auto loaded = GetJWKS();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(second_out.Take(), "jwks file exists. reading\n");
  EXPECT_EQ(std::tie(loaded->PK, loaded->Category, loaded->KID, loaded->X, loaded->Y, loaded->D, loaded->Pem),
            std::tie(created->PK, created->Category, created->KID, created->X, created->Y, created->D,
                     created->Pem));

  struct Case { std::string content; std::string error; std::string printed; };
  const Case cases[] = {
      {"{not json", "error Unmarshal file", "jwks file exists. reading\n"},
      {"null", "error Unmarshal file", "jwks file exists. reading\n"},
      {R"({"KID":7})", "error Unmarshal file", "jwks file exists. reading\n"},
      {"", "error reading file", "jwks file exists. reading\nerror reading file\nerror reading file\n"},
  };
  for (const Case& c : cases) {
    Write(path, c.content);
    base::StdoutCapture out;
    auto result = GetJWKS();
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error(), c.error) << c.content;
    EXPECT_EQ(out.Take(), c.printed) << c.content;
  }

  // Missing keys decode to empty fields.
  Write(path, R"({"pk":"jwks"})");
  base::StdoutCapture out;
  auto partial = GetJWKS();
  out.Take();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->PK, "jwks");
  EXPECT_EQ(partial->KID, "");
}

}  // namespace
}  // namespace file
