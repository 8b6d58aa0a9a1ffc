/*
 * Reads group names out of LDIF text. The first record is unfolded into logical lines, each is
 * split into name, form and value, and the values of the wanted attribute are decoded if Base64
 * and reduced to the CN that begins their DN. Malformed lines or Base64 fail the whole read, while
 * a DN that yields no name is just left out.
 */
#include "pkg/ldap/groups.h"

#include "protocol/base64.h"

#include <algorithm>
#include <cctype>

namespace ldap {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sequences of unequal length compare unequal. The casts matter because tolower is undefined for
  // negative char values.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next physical line of `text` (its CR LF or LF taken off), or nothing
// at the end.
std::optional<std::string_view> NextLine(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  // With no newline left, end is npos and substr takes all the rest, so an unterminated last line
  // still counts.
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The logical lines of the first record of an LDIF text, folds undone and
// comments dropped.
std::vector<std::string> FirstRecord(std::string_view text) {
  std::vector<std::string> lines;
  bool in_comment = false;
  while (auto line = NextLine(text)) {
    if (line->empty()) {
      // Blank lines ahead of the record are skipped; only one after some content ends it.
      if (!lines.empty()) break;  // the end of the first record
      in_comment = false;
      continue;
    }
    if (line->front() == ' ') {
      // A fold continues the line before it, a comment's included.
      if (!in_comment && !lines.empty()) lines.back().append(line->substr(1));
      continue;
    }
    in_comment = line->front() == '#';
    if (!in_comment) lines.emplace_back(*line);
  }
  return lines;
}

// One "name: value", "name:: base64" or "name:< url" line.
struct Line {
  // Both views point into the text given to SplitLine, which must outlive them.
  std::string_view name;
  char form = ' ';  // ' ' plain, ':' Base64, '<' URL
  std::string_view value;
};

// "memberOf:: Y249YQ==" splits at the first colon; the second becomes the form, and the leading
// space is dropped, leaving "Y249YQ==". An empty name is refused.
std::optional<Line> SplitLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Line split{line.substr(0, colon), ' ', line.substr(colon + 1)};
  if (!split.value.empty() && (split.value.front() == ':' || split.value.front() == '<')) {
    split.form = split.value.front();
    split.value.remove_prefix(1);
  }
  while (!split.value.empty() && split.value.front() == ' ') split.value.remove_prefix(1);
  return split;
}

}  // namespace

std::expected<EntryGroups, std::string> ReadEntryGroups(std::string_view ldif, std::string_view attribute) {
  const std::vector<std::string> record = FirstRecord(ldif);
  EntryGroups read;
  // No record is not an error: the caller gets a result whose entry flag was not set here.
  if (record.empty()) return read;
  read.entry = true;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::optional<Line> line = SplitLine(record[i]);
    if (!line) return std::unexpected("a line without a name and a colon");
    if (i == 0) {
      if (!EqualsIgnoringCase(line->name, "dn")) return std::unexpected("an entry that does not begin with its dn");
      continue;
    }
    if (!EqualsIgnoringCase(line->name, attribute)) continue;
    // Set before the value is looked at, so an attribute whose values give no names still differs
    // from an absent one.
    read.attribute = true;
    if (line->form == '<') continue;
    std::optional<std::string> decoded;
    if (line->form == ':') {
      decoded = protocol::DecodeBase64Std(line->value);
      if (!decoded) return std::unexpected("a value that is not Base64");
    }
    if (auto name = GroupName(decoded ? *decoded : line->value)) read.names.push_back(*std::move(name));
  }
  return read;
}

// Takes the value of the first RDN, if its type is CN by name or by OID, and undoes the escapes:
// "cn=Ops\2C EU,ou=x" gives "Ops, EU", since the escaped comma does not end the RDN.
std::optional<std::string> GroupName(std::string_view dn) {
  const std::size_t equals = dn.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view type = dn.substr(0, equals);
  if (!EqualsIgnoringCase(type, "cn") && type != "2.5.4.3") return std::nullopt;
  std::string_view value = dn.substr(equals + 1);
  // A leading '#' marks a hex-encoded value and a leading quote a quoted one; neither form is
  // decoded.
  if (value.empty() || value.front() == '#' || value.front() == '"') return std::nullopt;

  std::string name;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ',' || c == ';') break;  // the end of the first RDN
    // An unescaped '+' would join a second attribute to this RDN, so the CN alone would not be the
    // whole of it.
    if (c == '+' || c == '"') return std::nullopt;
    if (c != '\\') {
      name += c;
      continue;
    }
    if (i + 1 >= value.size()) return std::nullopt;
    const int high = HexDigit(value[i + 1]);
    // Two hex digits make one byte: for "\2C", 2 << 4 | 12 is 0x2C, a comma. None of the
    // characters that may be escaped singly is a hex digit, so the two branches cannot compete.
    if (high >= 0 && i + 2 < value.size() && HexDigit(value[i + 2]) >= 0) {
      name += static_cast<char>(high << 4 | HexDigit(value[i + 2]));
      i += 2;
    } else if (std::string_view(" \"#+,;<=>\\").find(value[i + 1]) != std::string_view::npos) {
      name += value[++i];
    } else {
      return std::nullopt;
    }
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace ldap
