// The login's password check, as the token endpoint sees it: whatever
// directory holds the users (LDAP today, see pkg/ldap) behind one call.
//
// Contract of every implementation:
// - Check asks the directory whether `password` is the password of
//   `username` and, when it is, returns the user it checked: the name as
//   given, byte for byte, and, from a checker that reads them, the names of
//   the groups the directory lists for the user. Neither value is
//   interpreted or rewritten on the way; a checker takes hostile bytes (any
//   length, NUL, line feeds).
// - An empty password is refused without asking the directory.
// - Errors: kRefused when the directory answered and the password (or the
//   name) was not accepted; kUnavailable when no answer came (the directory
//   could not be reached or used in time, or the check could not be run).
//   The text is fit for the log: it never holds the password.
// - Calls may come from many threads at once; a call blocks until the
//   directory has answered or its own time limit has passed.
// - The password is never logged.
#ifndef LANYARD_PKG_DIRECTORY_CHECKER_H_
#define LANYARD_PKG_DIRECTORY_CHECKER_H_

#include "pkg/base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace directory {

// A user whose password the directory accepted.
struct User {
  std::string name;
  // The names of the user's groups, in the directory's order and spelling
  // (a group's own groups are not followed).
  // Nothing: the checker does not read groups. Empty: it read none, the
  // reason logged.
  std::optional<std::vector<std::string>> groups;
};

class Checker {
 public:
  virtual ~Checker() = default;

  virtual base::Result<User> Check(std::string_view username, std::string_view password) = 0;
};

}  // namespace directory

#endif  // LANYARD_PKG_DIRECTORY_CHECKER_H_
