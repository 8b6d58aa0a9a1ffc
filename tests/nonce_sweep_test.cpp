// The sweep of expired nonce records. PSSO_NONCEPATH is set for this binary
// by the test registration (a directory inside the build directory), since
// the settings are read before main.
#include "pkg/constants/constants.h"
#include "pkg/handlers/nonce.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000;

std::string Name(char digit) { return std::string(64, digit) + ".json"; }

std::string Record(std::int64_t ttl) {
  return R"({"Nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","Category":"nonce","TTL":)" + std::to_string(ttl) +
         R"(,"Device":"","User":""})";
}

TEST(SweepExpiredNonces, DeletesOnlyExpiredNonceRecords) {
  const fs::path dir = constants::NoncePath;
  const testing_support::ScratchDir scratch(dir);
  ASSERT_EQ(scratch.refusal(), "");
  const std::pair<std::string, std::string> kept[] = {
      {Name('1'), Record(kNow)},        // expires now, not before
      {Name('2'), Record(kNow + 300)},  // fresh
      {Name('3'), "not json"},          // not a record
      {"notes.json", Record(kNow - 1)},
      {std::string(64, 'A') + ".json", Record(kNow - 1)},  // upper-case hexadecimal
      {std::string(63, '4') + ".json", Record(kNow - 1)},
      {"." + Name('5') + ".Xy12Ab", Record(kNow - 1)},  // a save's temporary file
  };
  const std::string expired[] = {Name('6'), Name('7')};
  for (const auto& [name, content] : kept) std::ofstream(dir / name) << content;
  std::ofstream(dir / expired[0]) << Record(kNow - 1);
  std::ofstream(dir / expired[1]) << Record(0);

  handlers::SweepExpiredNonces(kNow);

  for (const auto& [name, content] : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const std::string& name : expired) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(SweepExpiredNonces, MissingDirectoryIsNoError) {
  testing_support::ScratchDir scratch(constants::NoncePath);
  ASSERT_EQ(scratch.refusal(), "");
  scratch.Remove();
  handlers::SweepExpiredNonces(kNow);
  EXPECT_FALSE(fs::exists(constants::NoncePath));
}

}  // namespace
