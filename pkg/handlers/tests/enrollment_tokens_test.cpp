/*
 * Checks the store of one-time enrollment tokens: the form of an issued token, that it can be
 * spent once and only before its lifetime ends, and which token gives way when the store is full.
 * The tests pass the time in as a number, so expiry needs no waiting.
 */
#include "pkg/handlers/enrollment_tokens.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using handlers::EnrollmentTokens;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kLifetime = EnrollmentTokens::kLifetime.count();

TEST(EnrollmentTokens, EachServesOnceWithinItsLifetime) {
  EnrollmentTokens tokens;
  std::set<std::string> issued;
  for (int i = 0; i < 3; ++i) {
    auto token = tokens.Issue(kNow);
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}"))) << *token;
    issued.insert(*token);
  }
  ASSERT_EQ(issued.size(), 3u);
  auto it = issued.begin();
  const std::string a = *it++, b = *it++, c = *it;

  EXPECT_FALSE(tokens.Spend("", kNow));
  EXPECT_FALSE(tokens.Spend(a.substr(1), kNow));
  // The end of the lifetime is exclusive: one second before it `a` is still accepted, at exactly
  // kNow + kLifetime `b` is refused.
  EXPECT_TRUE(tokens.Spend(a, kNow + kLifetime - 1));
  EXPECT_FALSE(tokens.Spend(a, kNow)) << "spent";
  EXPECT_FALSE(tokens.Spend(b, kNow + kLifetime)) << "expired";
  // At kNow `b` would still be live, so this refusal shows that the failed try removed it.
  EXPECT_FALSE(tokens.Spend(b, kNow)) << "an expired token is forgotten once tried";
  EXPECT_TRUE(tokens.Spend(c, kNow));
}

// A full store drops the expired tokens first, then the one that expires
// soonest; the new token is always kept.
TEST(EnrollmentTokens, AFullStoreDropsExpiredThenOldest) {
  EnrollmentTokens tokens(2);
  const std::string first = *tokens.Issue(kNow);
  const std::string second = *tokens.Issue(kNow + 10);
  const std::string third = *tokens.Issue(kNow + kLifetime);  // `first` has expired
  // Issued ten seconds after `first`, so it has ten seconds left here.
  EXPECT_TRUE(tokens.Spend(second, kNow + kLifetime));
  EXPECT_TRUE(tokens.Spend(third, kNow + kLifetime));

  const std::string a = *tokens.Issue(kNow);
  const std::string b = *tokens.Issue(kNow + 1);
  const std::string c = *tokens.Issue(kNow + 2);  // none expired: `a` goes
  EXPECT_FALSE(tokens.Spend(a, kNow + 2));
  EXPECT_TRUE(tokens.Spend(b, kNow + 2));
  EXPECT_TRUE(tokens.Spend(c, kNow + 2));
}

}  // namespace
