/*
 * Feeds fixed DNs to GroupName and built LDIF texts to ReadEntryGroups, with no directory or child
 * process involved. The cases hold apart three outcomes: an error for text that is not LDIF, a
 * result whose flags say what was found, and a value that is passed over without failing the read.
 */
#include "pkg/ldap/groups.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ldap {
namespace {

using Names = std::vector<std::string>;

// An unescaped ';' ends the RDN as ',' does, and a blank before the type gives no name. Hex
// escapes stand for bytes, so "\C3\9C" becomes the two bytes of one UTF-8 letter.
TEST(GroupName, FirstRDNOfTypeCNUnescaped) {
  const struct {
    std::string dn;
    std::optional<std::string> name;
  } cases[] = {
      {"cn=admins,ou=groups,dc=example,dc=com", "admins"},
      {"CN=Domain Admins,CN=Users,DC=example,DC=com", "Domain Admins"},
      {" cn=staff,dc=x", std::nullopt},
      {"2.5.4.3=staff,dc=x", "staff"},
      {"cn=Smith\\, Family,ou=groups", "Smith, Family"},
      {"cn=Smith\\2C Family,ou=groups", "Smith, Family"},
      {"cn=Gruppe \\C3\\9C,dc=x", "Gruppe \xC3\x9C"},
      {"cn=a\\+b\\;c\\\\d\\=e\\<f\\>g\\\"h\\#i\\ ", "a+b;c\\d=e<f>g\"h#i "},
      {"cn=last", "last"},
      {"cn=semicolon;ou=old", "semicolon"},
      {"ou=admins,dc=x", std::nullopt},        // another type
      {"cn=a+uid=b,dc=x", std::nullopt},       // several values
      {"cn=#04024869,dc=x", std::nullopt},     // a BER value
      {"cn=\"quoted,name\",dc=x", std::nullopt},
      {"cn=,dc=x", std::nullopt},
      {"cn=broken\\", std::nullopt},
      {"cn=broken\\q", std::nullopt},
      {"cn=half\\4", std::nullopt},
      {"no equals sign", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupName(c.dn), c.name) << c.dn;
}

// The fold drops the line break and one blank, so "na" and "me" join as "name". The "ou=" value
// adds no name, yet the read succeeds.
TEST(ReadEntryGroups, ReadsTheAttributeOfTheFirstEntry) {
  // The second value is folded; the third written in Base64 ("cn=Gruppe Ü,dc=x").
  const std::string ldif =
      "# a comment\r\n"
      " that is folded\r\n"
      "dn: uid=alice,dc=x\r\n"
      "memberOf: cn=admins,dc=x\r\n"
      "MEMBEROF: cn=very long na\r\n"
      " me,dc=x\r\n"
      "memberOf:: Y249R3J1cHBlIMOcLGRjPXg=\r\n"
      "memberOf: ou=not a cn,dc=x\r\n"
      "memberOf;range=0-1: cn=ranged,dc=x\r\n"
      "memberOf:< file:///etc/passwd\r\n"
      "cn: cn=other attribute\r\n"
      "\r\n"
      "dn: uid=mallory,dc=x\r\n"
      "memberOf: cn=second entry,dc=x\r\n";
  auto read = ReadEntryGroups(ldif, "memberof");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->entry);
  EXPECT_TRUE(read->attribute);
  EXPECT_EQ(read->names, (Names{"admins", "very long name", "Gruppe \xC3\x9C"}));
}

// Blank lines alone are a valid answer without an entry, not an error; LdapChecker logs a
// different reason for each case.
TEST(ReadEntryGroups, TellsNoEntryFromNoAttribute) {
  auto empty = ReadEntryGroups("\n\n", "memberOf");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->entry);
  auto bare = ReadEntryGroups("dn: cn=Carol Jones,dc=x\n", "memberOf");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->entry);
  EXPECT_FALSE(bare->attribute);
  EXPECT_TRUE(bare->names.empty());
}

TEST(ReadEntryGroups, RefusesTextThatIsNotLDIF) {
  // The length 30 keeps the NUL in the last text and stops before its final newline. Without the
  // NUL, "Y249YQ==" would decode to "cn=a".
  for (const std::string& ldif : std::vector<std::string>{"memberOf: cn=a,dc=x\n", "dn: uid=a\nno colon here\n", "dn: uid=a\n: empty name\n",
                                 "dn: uid=a\nmemberOf:: not*base64\n", std::string("dn: uid=a\nmemberOf:: Y249\0YQ==\n", 30)}) {
    EXPECT_FALSE(ReadEntryGroups(ldif, "memberOf")) << ldif;
  }
}

TEST(ReadEntryGroups, LargeAnswerIsReadInOnePass) {
  std::string ldif = "dn: uid=a,dc=x\n";
  for (int i = 0; i < 20000; ++i) ldif += "memberOf: cn=g" + std::to_string(i) + ",dc=x\n";
  // The line of blanks begins with a blank, so it continues the long value, which has no '=' and
  // adds no name: the count stays 20000.
  ldif += "memberOf: " + std::string(200000, 'x') + "\n" + std::string(100000, ' ') + "\n";
  auto read = ReadEntryGroups(ldif, "memberOf");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->names.size(), 20000u);
}

}  // namespace
}  // namespace ldap
