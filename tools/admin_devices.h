// The device and nonce commands of lanyard-admin, on the record store's
// directories (pkg/file/store.h).
#ifndef LANYARD_TOOLS_ADMIN_DEVICES_H_
#define LANYARD_TOOLS_ADMIN_DEVICES_H_

#include "pkg/file/store.h"
#include "tools/admin.h"

#include <cstdint>
#include <string_view>

namespace admin {

// Every device: id, creation time and key ids; a table, or a JSON array of
// {"device", "created", "key_ids"}.
Outcome DevicesList(const file::Store& store, bool json);

// One device's record and its key records; text or one JSON object. The key
// exchange key is a secret: only whether it is set is shown.
Outcome DevicesShow(const file::Store& store, std::string_view device, bool json);

// Deletes the device's key records, then its device record, and names each
// file deleted, so that the device's next login is refused.
Outcome DevicesRevoke(const file::Store& store, std::string_view device);

// Deletes the nonce records expired before `now` and says how many.
Outcome NoncesPurge(file::Store& store, std::int64_t now);

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_DEVICES_H_
