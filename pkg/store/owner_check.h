// The check that a registration replaces only records of its own owner,
// shared by every RecordStore's RegisterDevice (see its contract).
#ifndef LANYARD_PKG_STORE_OWNER_CHECK_H_
#define LANYARD_PKG_STORE_OWNER_CHECK_H_

#include "pkg/store/record_store.h"

#include <functional>
#include <span>
#include <string_view>

namespace store {

// The two reads the check makes, for a backend that runs them somewhere of
// its own (a database transaction): as RecordStore's LoadDevice and FindKey.
struct OwnerLookup {
  std::function<Result<Device>(std::string_view)> load_device;
  std::function<Result<KeyID>(std::string_view)> find_key;
};

// kForbidden, naming the device ids, when `device` or a key record of `keys`
// names a device record of another owner (Issuer, Subject); a record that
// can't be read is its error. Device ids and key ids the naming rules refuse
// are left to the save, which refuses them.
Result<void> CheckOwner(const RecordStore& records, const Device& device, std::span<const KeyID> keys);
Result<void> CheckOwner(const OwnerLookup& records, const Device& device, std::span<const KeyID> keys);

}  // namespace store

#endif  // LANYARD_PKG_STORE_OWNER_CHECK_H_
