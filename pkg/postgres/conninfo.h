// Connection settings as people may read them: the text an operator gave
// (a postgresql:// URI or libpq key=value text) with every secret left out.
#ifndef LANYARD_PKG_POSTGRES_CONNINFO_H_
#define LANYARD_PKG_POSTGRES_CONNINFO_H_

#include <string>
#include <string_view>

namespace postgres {

// `conninfo` parsed by libpq and written back as key=value text, each value
// that libpq marks secret (the password, the key's pass phrase) as "***".
// Text libpq can't parse gives "(connection settings that do not parse)":
// its own message could quote the text.
std::string MaskedConninfo(std::string_view conninfo);

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_CONNINFO_H_
