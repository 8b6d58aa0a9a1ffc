// The groups of a user as the search client prints them: the values of one
// attribute (memberOf, say) of the user's own entry, in the LDIF that
// `ldapsearch -LLL` writes, each a group's DN, read down to the group's name.
//
// The text comes from the directory and is hostile: it is read in one pass,
// in time and memory linear in its size, which the caller bounds. Nothing is
// followed: a group's own groups (nesting) are not looked at.
#ifndef LANYARD_PKG_LDAP_GROUPS_H_
#define LANYARD_PKG_LDAP_GROUPS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldap {

// What the first entry of an LDIF text holds of one attribute.
struct EntryGroups {
  bool entry = false;       // the text holds an entry at all
  bool attribute = false;   // the entry holds the attribute at all
  std::vector<std::string> names;  // the group names, in the entry's order
};

// Reads the first entry of `ldif` (records separated by empty lines, lines
// folded by a leading blank, "#" comment lines, CR LF or LF) and the group
// names of the values of `attribute` in it (the attribute's name compared
// without regard to ASCII case; "name;option" is another attribute). A value
// written "name:: <standard Base64>" is decoded; "name:< URL" is skipped. A
// value that GroupName does not take adds no name. An error when the text is
// not LDIF: a first line other than "dn:", a line without a colon, Base64
// that does not decode.
std::expected<EntryGroups, std::string> ReadEntryGroups(std::string_view ldif, std::string_view attribute);

// The name of the group whose DN (RFC 4514 text) is `dn`: the value of its
// first RDN when that RDN is one "cn" (or 2.5.4.3) value, its escapes ("\,",
// "\2C", ...) undone. Nothing for any other first RDN: another type, several
// values ("cn=a+ou=b"), a hex value ("cn=#04..."), a quoted or empty value,
// or a broken escape.
std::optional<std::string> GroupName(std::string_view dn);

}  // namespace ldap

#endif  // LANYARD_PKG_LDAP_GROUPS_H_
