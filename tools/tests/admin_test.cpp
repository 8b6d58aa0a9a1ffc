// lanyard-admin's pieces that need no server: the environment file and where
// the running server's key set is asked.
#include "tools/admin_keys.h"
#include "tools/env_file.h"

#include <gtest/gtest.h>

namespace admin {
namespace {

TEST(EnvFile, ReadsAssignmentsAsSystemdDoes) {
  auto parsed = ParseEnvFile(
      "# comment\n"
      "  ; another\n"
      "\n"
      "PSSO_ISSUER=sso.example.com\n"
      "  PSSO_SCOPE = openid, profile  \r\n"
      "LDAPTLS_IDENTITY='LDAP Client '\n"
      "PSSO_CLIENT_SECRET=\"a \\\"quoted\\\" \\\\ secret\"\n"
      "PSSO_MDMPROFILEURL=\n"
      "EQUALS=a=b");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (Assignments{{"PSSO_ISSUER", "sso.example.com"},
                                  {"PSSO_SCOPE", "openid, profile"},
                                  {"LDAPTLS_IDENTITY", "LDAP Client "},
                                  {"PSSO_CLIENT_SECRET", "a \"quoted\" \\ secret"},
                                  {"PSSO_MDMPROFILEURL", ""},
                                  {"EQUALS", "a=b"}}));
}

TEST(EnvFile, RefusesWhatItWouldReadOtherwiseThanSystemd) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"A=1\nexport B=2\n", "line 2: a name other than letters, digits and '_'"},
      {"JUST_A_WORD\n", "line 1: no NAME=value"},
      {"1A=x", "line 1: a name other than letters, digits and '_'"},
      {"=x", "line 1: a name other than letters, digits and '_'"},
      {"A=one \\\n two", "line 1: a backslash outside double quotes"},
      {"A=\"unclosed", "line 1: an unclosed quote"},
      {"A=\"x\\n\"", "line 1: only \\\" and \\\\ are taken as escapes"},
      {"A=\"a\"b\"", "line 1: a double quote inside the quoted value"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseEnvFile(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(KeySetSource, IsTheIssuersKeySetAtTheListenAddress) {
  const struct {
    const char* issuer;
    const char* address;
    const char* use_https;
    const char* url;
    const char* connect_to;
  } cases[] = {
      {"sso.example.com", ":443", "true", "https://sso.example.com/.well-known/jwks.json", "127.0.0.1:443"},
      {"sso.example.com", "", "true", "https://sso.example.com/.well-known/jwks.json", "127.0.0.1:443"},
      {"sso.example.com", "", "false", "http://sso.example.com/.well-known/jwks.json", "127.0.0.1:80"},
      {"sso.example.com:8443", "0.0.0.0:8443", "true", "https://sso.example.com:8443/.well-known/jwks.json",
       "127.0.0.1:8443"},
      {"sso.example.com", "[::]:443", "true", "https://sso.example.com/.well-known/jwks.json", "[::1]:443"},
      {"sso.example.com", "10.1.2.3:443", "TRUE", "http://sso.example.com/.well-known/jwks.json", "10.1.2.3:443"},
  };
  for (const auto& c : cases) {
    auto source = LocateKeySet("", c.issuer, c.address, c.use_https, "/.well-known/jwks.json");
    ASSERT_TRUE(source) << c.address;
    EXPECT_EQ(source->url, c.url);
    EXPECT_EQ(source->tls.connect_to, c.connect_to);
  }
  auto given = LocateKeySet("https://other.example/keys", "", "", "", "/.well-known/jwks.json");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->url, "https://other.example/keys");
  EXPECT_EQ(given->tls.connect_to, "");
  EXPECT_FALSE(LocateKeySet("", "", ":443", "true", "/jwks"));
  EXPECT_FALSE(LocateKeySet("", "sso.example.com", "443", "true", "/jwks"));
}

}  // namespace
}  // namespace admin
