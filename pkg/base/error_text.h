// Error texts in the form this system prints them: a system call's or
// library's reason with its first letter in lower case ("open /x: no such
// file or directory").
#ifndef LANYARD_PKG_BASE_ERROR_TEXT_H_
#define LANYARD_PKG_BASE_ERROR_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// `text` with its first character in lower case (ASCII only).
std::string LowerFirst(std::string text);

// "<op> <subject>: <reason>", the reason being strerror(`error`).
std::string SystemError(std::string_view op, std::string_view subject, int error);

// "<what>: <reason>" for the first (oldest) error in the thread's OpenSSL
// error queue, which names the root cause; just `what` when the queue is
// empty. Empties the queue.
std::string OpenSSLError(std::string_view what);

}  // namespace base

#endif  // LANYARD_PKG_BASE_ERROR_TEXT_H_
