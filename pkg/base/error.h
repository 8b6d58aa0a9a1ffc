// An error that callers branch on: what kind of failure it was, and the text
// that may be printed for it.
#ifndef LANYARD_PKG_BASE_ERROR_H_
#define LANYARD_PKG_BASE_ERROR_H_

#include <expected>
#include <string>

namespace base {

struct Error {
  enum Kind {
    kRefused,      // the input breaks a rule (a name, a key, a state); nothing was touched
    kMissing,      // there is no such thing
    kUnreadable,   // it is there but can't be read, or is empty or too large
    kMalformed,    // its bytes do not decode
    kForbidden,    // it belongs to another owner; nothing was touched
    kWriteFailed,  // a write or deletion failed
    kUnavailable,  // what holds it can't be reached now; trying again later may work
  } kind;
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace base

#endif  // LANYARD_PKG_BASE_ERROR_H_
