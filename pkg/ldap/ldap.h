// The login's password check against an LDAP directory. The directory
// decides: the system's OpenLDAP search client, /usr/bin/ldapsearch, tries a
// simple bind with the user's name and password over LDAPS, with the server's
// client certificate and key, and the check passes exactly when it exits with
// status 0. No state is kept between checks but the slots; each check runs
// and reaps a child process of its own, so checks from many threads may run
// at once, up to the checker's bound: beyond it a check waits for a free slot
// within its time limit.
#ifndef LANYARD_PKG_LDAP_LDAP_H_
#define LANYARD_PKG_LDAP_LDAP_H_

#include "pkg/base/error.h"
#include "pkg/directory/checker.h"
#include "pkg/ldap/slots.h"
#include "pkg/metrics/metrics.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ldap {

// A checker's password checks since start. A check counts once it holds a
// slot: `in_flight` are the search clients running now, at most as many as
// there are slots, `duration` how long each ran, whatever its result;
// `waiting` are the checks waiting for a free slot.
struct CheckMetrics {
  metrics::Histogram duration = metrics::LatencyHistogram();
  metrics::Gauge in_flight;
  metrics::Gauge waiting;
};

// How a check reaches the directory.
struct Directory {
  std::string uri;  // an "ldaps://" URI (see CheckURI)
  std::string key;  // handed to the search client as LDAPTLS_KEY
  std::string cert;  // as LDAPTLS_CERT
  std::string identity;  // as LDAPTLS_IDENTITY
  // From the start of a check, the waiting for a slot included; the search
  // client is killed when it passes.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  std::size_t slots = 32;  // checks at once; at least 1
  // The attribute of the user's own entry that names its groups (memberOf);
  // empty: groups are not read. An attribute description (see
  // CheckAttribute).
  std::string groups_attribute;
};

// The most of the search client's answer that is read for groups; an answer
// beyond it gives no groups.
inline constexpr std::size_t kMaxGroupsAnswer = 1 << 20;

// No error when `uri` names one directory server the way the search client
// takes it: the scheme "ldaps", a host, optionally a port, and nothing else
// (no user, no path but "/", no query, no fragment). The error says what is
// wrong without repeating the text.
std::expected<void, std::string> CheckURI(std::string_view uri);

// No error when `name` is an attribute name the search client takes as one:
// a letter, then letters, digits and '-', 64 at most.
std::expected<void, std::string> CheckAttribute(std::string_view name);

// Checks passwords against `directory`, counting its checks in `metrics`
// (which must outlive it), at most `directory.slots` at once.
class LdapChecker final : public directory::Checker {
 public:
  LdapChecker(Directory directory, CheckMetrics& metrics);
  LdapChecker(const LdapChecker&) = delete;
  LdapChecker& operator=(const LdapChecker&) = delete;

  // Logs "LDAP Auth". An empty password is refused without asking the
  // directory: a simple bind with an empty password is an unauthenticated
  // bind, which some directories accept; logs
  // "empty password: refused without asking the directory". Otherwise,
  // holding a slot, runs
  //   /usr/bin/ldapsearch -LLL -H <uri> -b dc=<username> -D <username> -y /dev/stdin
  // (each a single argument, whatever `username` holds); with a groups
  // attribute set, instead
  //   /usr/bin/ldapsearch -LLL -H <uri> -b <username> -s base -D <username> -y /dev/stdin (objectClass=*) <attribute>
  // which reads the bound user's own entry. It runs in the directory "/"
  // (no ldaprc from wherever the server was started), with this process's
  // environment less PSSO_CLIENT_SECRET plus the three LDAPTLS_ values, which
  // replace any of the same name. The child's standard input carries exactly
  // the bytes of `password`; its standard output and error are the server's
  // (with a groups attribute, its output is read, at most kMaxGroupsAnswer
  // bytes, and then printed line by line).
  // Logs the command line, never the password. Returns the user `username`
  // when the search client exits with status 0; otherwise logs
  // "could not run command:  " and what happened ("exit status 49",
  // "signal: killed", no free slot, ...) and fails with the text
  // "could not run command": kRefused for an empty password and for the
  // directory's refusals of the bind (invalid credentials, a name that is no
  // name, an authentication it will not do), kUnavailable for everything
  // else. Blocks until the child has exited or was killed.
  //
  // With a groups attribute the user comes with the group names of the
  // attribute's values (see ReadEntryGroups): none, with a line that says
  // why, when the search client exits with status 32 after the bind (no
  // such entry), prints no entry, an entry without the attribute, text that
  // is not LDIF, or more than kMaxGroupsAnswer bytes.
  base::Result<directory::User> Check(std::string_view username, std::string_view password) override;

 private:
  const Directory directory_;
  CheckMetrics& metrics_;
  Slots slots_;
};

}  // namespace ldap

#endif  // LANYARD_PKG_LDAP_LDAP_H_
