// The store command of lanyard-admin: copying the records between backends.
#ifndef LANYARD_TOOLS_ADMIN_STORE_H_
#define LANYARD_TOOLS_ADMIN_STORE_H_

#include "pkg/settings/settings.h"
#include "tools/admin.h"

#include <string_view>

namespace admin {

// Copies the records of `source` into `target`, each "files" (the record
// files that `s` names) or a database's connection text, and says what it
// copied; the databases are named with their passwords masked. Status
// kRefused when the target holds records and `overwrite` is not given,
// kStorage when a side can't be opened, read or written.
Outcome StoreCopy(const settings::Settings& s, std::string_view source, std::string_view target, bool overwrite);

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_STORE_H_
