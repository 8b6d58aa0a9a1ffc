#include "pkg/file/path.h"

#include <gtest/gtest.h>

namespace file {
namespace {

TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},         {"a//b", "a/b"},
      {"a/./b/", "a/b"},  {"a/../b", "b"},      {"../a", "../a"},       {"a/../..", ".."},
      {"/../a", "/a"},    {"//x//y/", "/x/y"},  {"/var/psso/./keys", "/var/psso/keys"},
      {"a/b/../../..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

TEST(Path, JoinAndDir) {
  EXPECT_EQ(Join("/var/psso/keys", "000102.json"), "/var/psso/keys/000102.json");
  EXPECT_EQ(Join("/var/psso/keys/", "x.json"), "/var/psso/keys/x.json");
  EXPECT_EQ(Join("", "x.json"), "x.json");
  EXPECT_EQ(Join("/d", "../x.json"), "/x.json");
  EXPECT_EQ(Dir("/var/psso/jwks.json"), "/var/psso");
  EXPECT_EQ(Dir("jwks.json"), ".");
  EXPECT_EQ(Dir("/jwks.json"), "/");
}

}  // namespace
}  // namespace file
