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

// The assignments of `text`, in order. One NAME=value per line; blank lines
// and lines whose first non-blank character is '#' or ';' are skipped.
// Blanks around the name and around the value are dropped; a value wholly in
// single quotes is taken literally, one wholly in double quotes with \" and
// \\ as escapes. Anything else (no "=", a name other than letters, digits
// and '_', a backslash outside double quotes, a line continued with a
// backslash) is an error naming the line.
std::expected<Assignments, std::string> ParseEnvFile(std::string_view text);

// ParseEnvFile of the file at `path` (at most 64 KiB).
std::expected<Assignments, std::string> ReadEnvFile(const std::string& path);

}  // namespace admin

#endif  // LANYARD_TOOLS_ENV_FILE_H_
