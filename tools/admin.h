// lanyard-admin's commands on the server's state directory. Each returns what
// it prints and its exit status; the entry (admin_main.cpp) does the writing.
#ifndef LANYARD_TOOLS_ADMIN_H_
#define LANYARD_TOOLS_ADMIN_H_

#include <string>
#include <string_view>

namespace admin {

enum Status {
  kOk = 0,
  kStorage = 1,      // the state directory could not be read or changed
  kUsage = 2,
  kNotFound = 3,     // no such device, no staged or previous key, no key record
  kRefused = 4,      // the state does not allow the step (see the message)
  kUnreachable = 5,  // the running server's key set could not be fetched
};

struct Outcome {
  int status = kOk;
  std::string out;  // for standard output
  std::string err;  // for standard error, one or more lines
};

// An error line as the tool prints it: "lanyard-admin: ", then "refused: "
// for kRefused, then `why`.
inline std::string ErrorLine(int status, std::string_view why) {
  return "lanyard-admin: " + std::string(status == kRefused ? "refused: " : "") + std::string(why) + "\n";
}

// A command that failed with `status` for the reason `why` (one line).
inline Outcome Failed(int status, std::string_view why) { return {status, "", ErrorLine(status, why)}; }

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_H_
