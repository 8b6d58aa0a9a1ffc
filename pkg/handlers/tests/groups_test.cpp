/*
 * Checks how the groups a request names are cut down to those the user is in: ASCII letter case is
 * ignored, repeats are dropped, the request's order and spelling are kept, and the answer is
 * capped in length.
 */
#include "pkg/handlers/groups.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

using Names = std::vector<std::string>;

TEST(AnsweredGroups, RequestedNamesTheUserIsInInTheRequestsOrderAndSpelling) {
  const Names member_of = {"Staff", "Admins", "Smith, Family", "Gruppe \xC3\x9C", "software-install"};
  const struct {
    Names requested;
    Names answered;
  } cases[] = {
      {{"software-install", "admins", "psso-standard-users", "STAFF"}, {"software-install", "admins", "STAFF"}},
      {{"smith, family", "Gruppe \xC3\x9C"}, {"smith, family", "Gruppe \xC3\x9C"}},
      // Letter case beyond ASCII is compared byte for byte.
      {{"gruppe \xC3\xBC"}, {}},
      {{"admins", "Admins", "ADMINS"}, {"admins"}},
      {{"Admin", "Admins ", "staf"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsweredGroups(c.requested, member_of), c.answered);
  EXPECT_EQ(AnsweredGroups(Names{"admins"}, Names{}), Names{});
}

TEST(AnsweredGroups, AtMostAHundred) {
  Names member_of, requested;
  for (int i = 0; i < 150; ++i) {
    member_of.push_back("g" + std::to_string(i));
    // Requested in falling order, G149 down to G0, while membership rises from g0. The cap keeps
    // the first hundred of the request, so the answer ends at G50.
    requested.push_back("G" + std::to_string(149 - i));
  }
  const Names answered = AnsweredGroups(requested, member_of);
  ASSERT_EQ(answered.size(), kMaxAnsweredGroups);
  EXPECT_EQ(answered.front(), "G149");
  EXPECT_EQ(answered.back(), "G50");
}

}  // namespace
}  // namespace handlers
