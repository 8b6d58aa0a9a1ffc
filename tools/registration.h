// Writes a device's records as the registration endpoint does after a
// successful sign-in, for bootstrapping and tests: into a record store, or
// into record directories.
#ifndef LANYARD_TOOLS_REGISTRATION_H_
#define LANYARD_TOOLS_REGISTRATION_H_

#include <expected>
#include <string>
#include <string_view>

#include "pkg/store/record_store.h"
#include "tools/device_identity.h"

namespace device {

// Saves, in this order: the device record (Category "pssodevice", both public
// keys as PEM, a fresh 32-byte key exchange key in standard Base64, the
// creation time), and one key record per key id, each holding the signing
// public key. A record already there is replaced. Returns the names of the
// records written: the device record, then the signing key's and the
// encryption key's records.
std::expected<store::SavedDevice, std::string> Register(const Identity& identity, store::RecordStore& records);

// Register into the record files <devices>/<device>.json and
// <keys>/<hex of the key id>.json.
std::expected<store::SavedDevice, std::string> Register(const Identity& identity, std::string_view devices,
                                                      std::string_view keys);

}  // namespace device

#endif  // LANYARD_TOOLS_REGISTRATION_H_
