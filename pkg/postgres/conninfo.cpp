/*
 * Rebuilds connection settings from libpq's own parse, so that what is secret is decided by
 * libpq's option table.
 */
#include "pkg/postgres/conninfo.h"

#include <libpq-fe.h>

#include <memory>

namespace postgres {
namespace {

// A backslash goes before each quote and backslash, as libpq's key=value form needs: a'b becomes
// 'a\'b'.
void Quote(std::string_view value, std::string& out) {
  out += '\'';
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string MaskedConninfo(std::string_view conninfo) {
  const std::string text(conninfo);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfoParse(text.c_str(), &error),
                                                                          PQconninfoFree);
  if (error) PQfreemem(error);
  if (!options) return "(connection settings that do not parse)";
  std::string out;
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    // Options that the text left unset are null here, so only settings actually given appear.
    if (!option->val || !*option->val) continue;
    if (!out.empty()) out += ' ';
    out += option->keyword;
    out += '=';
    if (option->dispchar && option->dispchar[0] == '*') {
      out += "***";
    } else {
      Quote(option->val, out);
    }
  }
  return out;
}

}  // namespace postgres
