// Lexical path handling: nothing here touches the file system.
#ifndef LANYARD_PKG_FILE_PATH_H_
#define LANYARD_PKG_FILE_PATH_H_

#include <string>
#include <string_view>

namespace file {

// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes collapse, "." elements go, a ".." element removes the
// element before it (".." above the root of a rooted path is dropped), and
// no trailing slash remains except for the root. The empty path becomes ".".
std::string Clean(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned. An empty `dir` leaves the
// cleaned `name`.
std::string Join(std::string_view dir, std::string_view name);

// Everything before the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view path);

}  // namespace file

#endif  // LANYARD_PKG_FILE_PATH_H_
