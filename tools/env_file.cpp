/*
 * Parses NAME=value text into a list of assignments plus warnings about names set more than once.
 * ReadEnvFile loads a file and hands its text to ParseEnvFile, which goes line by line, checks the
 * name and has Value undo the quoting. The first bad line ends the parse with its number, while a
 * repeated name is just a warning. No variables are expanded and the process environment is not
 * touched.
 */
#include "tools/env_file.h"

#include "pkg/store/record_file.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace admin {
namespace {

constexpr std::size_t kMaxFileSize = 64 << 10;
// Holds "\r" so that lines ending in CRLF lose it; "\n" is already gone when lines are trimmed.
constexpr std::string_view kBlanks = " \t\r";

// Returns a view into its argument. For "  a b " the first and last kept positions are 2 and 4, so
// three characters, "a b", remain.
std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool IsName(std::string_view name) {
  // The casts matter: a negative char passed to the cctype functions is undefined behaviour.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::expected<std::string, std::string> Value(std::string_view raw) {
  // Everything between single quotes is literal, backslashes included. The size test keeps a lone
  // quote from serving as both ends.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string value;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        // The first test catches a backslash just before the closing quote, which has nothing left
        // to escape.
        if (i + 1 == inner.size() || (inner[i + 1] != '"' && inner[i + 1] != '\\')) {
          return std::unexpected("only \\\" and \\\\ are taken as escapes");
        }
        ++i;
      } else if (inner[i] == '"') {
        return std::unexpected("a double quote inside the quoted value");
      }
      value += inner[i];
    }
    return value;
  }
  // Unquoted text is otherwise kept whole, so "1 # x" stays as it is: a "#" after a value starts
  // no comment.
  if (raw.find('\\') != std::string_view::npos) return std::unexpected("a backslash outside double quotes");
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) return std::unexpected("an unclosed quote");
  return std::string(raw);
}

}  // namespace

std::expected<EnvFile, std::string> ParseEnvFile(std::string_view text) {
  EnvFile parsed;
  std::map<std::string, std::vector<std::size_t>, std::less<>> lines_of;  // a name's lines, in order
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // The last line needs no newline, and a final newline adds no extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Skipped lines have been counted already, so reported numbers match the file.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto fail = [number](std::string_view what) {
      return std::unexpected("line " + std::to_string(number) + ": " + std::string(what));
    };
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("no NAME=value");
    const std::string_view name = Trim(line.substr(0, equals));
    if (!IsName(name)) return fail("a name other than letters, digits and '_'");
    auto value = Value(Trim(line.substr(equals + 1)));
    if (!value) return fail(value.error());
    std::vector<std::size_t>& lines = lines_of[std::string(name)];
    lines.push_back(number);
    if (lines.size() == 1) {
      parsed.assignments.emplace_back(name, std::move(*value));
    } else {
      // A repeat overwrites the value but keeps the first position: A=1, B=2, A=3 gives A=3, B=2.
      // The search cannot miss, as an earlier line added the name.
      std::ranges::find(parsed.assignments, name, &Assignments::value_type::first)->second = std::move(*value);
    }
  }
  // Done after the loop so that a name gets one warning listing all its lines, here "1, 3" for A.
  for (const auto& [name, value] : parsed.assignments) {
    const std::vector<std::size_t>& lines = lines_of.find(name)->second;
    if (lines.size() == 1) continue;
    std::string listed;
    for (const std::size_t line : lines) listed += (listed.empty() ? "" : ", ") + std::to_string(line);
    parsed.warnings.push_back(name + " is set on lines " + listed + ": the last one counts, as for the server");
  }
  return parsed;
}

std::expected<EnvFile, std::string> ReadEnvFile(const std::string& path) {
  auto text = store::ReadSmallFile(path, kMaxFileSize);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseEnvFile(*text);
  if (!parsed) return std::unexpected(path + ": " + parsed.error());
  // Adds the path, which ParseEnvFile does not know, as is done for its errors above.
  for (std::string& warning : parsed->warnings) warning = path + ": " + warning;
  return parsed;
}

}  // namespace admin
