// Which directory URIs the server starts with.
#include "pkg/ldap/ldap.h"

#include <gtest/gtest.h>

namespace {

TEST(DirectoryURI, TakesOneLdapsServer) {
  // The list covers a missing and an explicit port, a single trailing slash, IPv4 and bracketed
  // IPv6 hosts, and 65535 as the highest port.
  for (const char* uri : {"ldaps://ldap.example.com", "ldaps://ldap.example.com/", "ldaps://ldap.example.com:636",
                          "ldaps://127.0.0.1:6636", "ldaps://[::1]:636", "ldaps://a:65535"}) {
    EXPECT_TRUE(ldap::CheckURI(uri)) << uri;
  }
}

TEST(DirectoryURI, RefusesEverythingElse) {
  const struct {
    const char* uri;
    const char* error;
  } cases[] = {
      {"", "not an absolute URI"},
      {"ldap.example.com", "not an absolute URI"},
      {"ldap://ldap.example.com", "the scheme is not ldaps"},
      {"LDAPS://ldap.example.com", "the scheme is not ldaps"},
      {"ldapi://%2fvar%2frun%2fslapd", "the scheme is not ldaps"},
      {"https://ldap.example.com", "the scheme is not ldaps"},
      {"ldaps://", "no host"},
      {"ldaps:///dc=example", "no host"},
      {"ldaps:ldap.example.com", "no host"},
      {"ldaps://ld%61p.example.com", "a host the search client does not take"},
      {"ldaps://[fe80::1%25eth0]", "not an absolute URI"},
      {"ldaps://[v1.x]", "a host the search client does not take"},
      {"ldaps://admin@ldap.example.com", "a user part"},
      {"ldaps://ldap.example.com:", "a port outside 1 to 65535"},
      {"ldaps://ldap.example.com:0", "a port outside 1 to 65535"},
      {"ldaps://ldap.example.com:0636", "a port outside 1 to 65535"},
      {"ldaps://ldap.example.com:65536", "a port outside 1 to 65535"},
      {"ldaps://ldap.example.com:99999999999999999999", "a port outside 1 to 65535"},
      {"ldaps://ldap.example.com/dc=example,dc=com", "a path"},
      {"ldaps://ldap.example.com//", "a path"},
      {"ldaps://ldap.example.com/?cn", "a query"},
      {"ldaps://ldap.example.com#x", "not an absolute URI"},
      {"ldaps://a ldaps://b", "not an absolute URI"},
      {"ldaps://a,ldaps://b", "a host the search client does not take"},
      {"ldaps://ldap.example.com\n", "not an absolute URI"},
  };
  for (const auto& c : cases) {
    auto checked = ldap::CheckURI(c.uri);
    // Stops the test when a URI is accepted, because there is then no error to read below.
    ASSERT_FALSE(checked) << c.uri;
    EXPECT_EQ(checked.error(), c.error) << c.uri;
  }
}

}  // namespace
