// The device, nonce and refresh token commands of lanyard-admin, on the record store's
// directories (pkg/store/file_record_store.h).
#ifndef LANYARD_TOOLS_ADMIN_DEVICES_H_
#define LANYARD_TOOLS_ADMIN_DEVICES_H_

#include "pkg/audit/audit.h"
#include "pkg/store/record_store.h"
#include "tools/admin.h"

#include <cstdint>
#include <string_view>

namespace admin {

// Every device: id, creation time, owner and key ids; a table (the owner as
// subject@issuer, "-" for none), or a JSON array of {"device", "created",
// "owner", "key_ids"} ("owner" {"issuer", "subject"}, or null for none).
Outcome DevicesList(const store::RecordStore& store, bool json);

// One device's record and its key records, with the account that owns the
// device (the issuer and subject of its registration's sign-in); text or one
// JSON object. The key exchange key is a secret: only whether it is set is
// shown.
Outcome DevicesShow(const store::RecordStore& store, std::string_view device, bool json);

// Ends every refresh token family of the device, then deletes the device's
// key records and its device record, and names each file deleted, so that
// the device's next login or refresh is refused. With `log`, a
// revocation that changed or may have changed the records is appended to it:
// the event "revocation", `user` (who ran the command), the device id and
// the ids of the key records it had; result "ok", or "error" when a deletion
// failed. A line that cannot be written makes the status kStorage.
Outcome DevicesRevoke(store::RecordStore& store, std::string_view device, audit::Log* log = nullptr,
                      std::string_view user = {});

// The user's live refresh token families: family, device, client id, when
// the live token was issued and when it and its family end; a table, or a
// JSON array of {"family", "device", "client_id", "issued", "expires",
// "family_expires"} (Unix seconds). Never a token or its hash.
Outcome TokensList(const store::RecordStore& store, std::string_view user, bool json);

// Ends every refresh token family of the user and says how many. With `log`,
// appends the event "token_revocation" for the user ("ok", or "error").
Outcome TokensRevoke(store::RecordStore& store, std::string_view user, audit::Log* log = nullptr);

// Deletes the nonce records expired before `now` and says how many.
Outcome NoncesPurge(store::RecordStore& store, std::int64_t now);

}  // namespace admin

#endif  // LANYARD_TOOLS_ADMIN_DEVICES_H_
