// The service's environment file (/etc/lanyard/lanyard.env), read the way
// systemd reads an EnvironmentFile=, for the settings lanyard-admin shares
// with the server.
#ifndef LANYARD_TOOLS_ENV_FILE_H_
#define LANYARD_TOOLS_ENV_FILE_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace admin {

using Assignments = std::vector<std::pair<std::string, std::string>>;

struct EnvFile {
  Assignments assignments;            // each name once, in the order of first assignment
  std::vector<std::string> warnings;  // one a name assigned more than once
};

// The assignments of `text`. One NAME=value per line; blank lines and lines
// whose first non-blank character is '#' or ';' are skipped. Blanks around
// the name and around the value are dropped; a value wholly in single quotes
// is taken literally, one wholly in double quotes with \" and \\ as
// escapes. Anything else (no "=", a name other than letters, digits and '_',
// a backslash outside double quotes, a line continued with a backslash) is
// an error naming the line.
// A name assigned more than once takes its last value, as systemd does, and
// gets a warning naming it and its lines.
std::expected<EnvFile, std::string> ParseEnvFile(std::string_view text);

// ParseEnvFile of the file at `path` (at most 64 KiB); errors and warnings
// begin with the path.
std::expected<EnvFile, std::string> ReadEnvFile(const std::string& path);

}  // namespace admin

#endif  // LANYARD_TOOLS_ENV_FILE_H_
