// The login's password check. The directory decides: the system's OpenLDAP
// search client, /usr/bin/ldapsearch, tries a simple bind with the user's
// name and password over LDAPS, with the server's client certificate and key,
// and the check passes exactly when it exits with status 0. No state is kept
// between calls; each call runs and reaps a child process of its own, so
// calls from many threads may run at once, up to a bound: beyond it a check
// waits for a free slot within its time limit.
#ifndef LANYARD_PKG_LDAP_LDAP_H_
#define LANYARD_PKG_LDAP_LDAP_H_

#include "pkg/metrics/metrics.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/ldap/slots.h"

namespace ldap {

// The server's password checks since start. A check counts once it holds a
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
  std::string uri;  // an "ldaps://" URI
  std::string key;  // handed to the search client as LDAPTLS_KEY
  std::string cert;  // as LDAPTLS_CERT
  std::string identity;  // as LDAPTLS_IDENTITY
  // From the start of a check, the waiting for a slot included; the search
  // client is killed when it passes.
  std::chrono::milliseconds time_limit;
  std::shared_ptr<Slots> slots;  // shared by the checks that it bounds
  CheckMetrics* metrics = nullptr;  // when set, the checks are counted there
};

// The directory of the LANYARD_LDAP_URI setting, the LDAPTLS_KEY,
// LDAPTLS_CERT and LDAPTLS_IDENTITY settings, a time limit of 30 seconds, and
// the process's one set of slots, as many as the LANYARD_DIRECTORY_CHECKS
// setting says (32 when it is not a count), counted in DirectoryChecks().
Directory ServerDirectory();

// No error when `uri` names one directory server the way the search client
// takes it: the scheme "ldaps", a host, optionally a port, and nothing else
// (no user, no path but "/", no query, no fragment). The error says what is
// wrong without repeating the text.
std::expected<void, std::string> CheckURI(std::string_view uri);

// Logs "LDAP Auth". An empty password is refused without asking the
// directory: a simple bind with an empty password is an unauthenticated bind,
// which some directories accept. Otherwise, holding a slot, runs
//   /usr/bin/ldapsearch -LLL -H <uri> -b dc=<username> -D <username> -y /dev/stdin
// (each a single argument, whatever `username` holds) in the directory "/"
// (no ldaprc from wherever the server was started), with this process's
// environment less PSSO_CLIENT_SECRET plus the three LDAPTLS_ values, which
// replace any of the same name. The child's standard input carries exactly
// the bytes of `password`; its standard output and error are the server's.
// Logs the command line, never the password. No error when the search client
// exits with status 0; otherwise logs "could not run command:  " and what
// happened ("exit status 49", "signal: killed", no free slot, ...) and
// returns the error "could not run command". Blocks until the child has
// exited or was killed. Counts the check in `directory.metrics`, when set.
std::expected<void, std::string> Authenticate(const Directory& directory,
                                              std::string_view username,
                                              std::string_view password);

// Authenticate(ServerDirectory(), username, password).
std::expected<void, std::string> LdapAuth(std::string_view username, std::string_view password);

CheckMetrics& DirectoryChecks();

}  // namespace ldap

#endif  // LANYARD_PKG_LDAP_LDAP_H_
