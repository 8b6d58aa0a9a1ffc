/*
 * Decides whether saving a device and its keys would replace records held under another Issuer and
 * Subject. The overload for a store wraps its LoadDevice and FindKey as lookups for the second
 * one, which checks the device's own record and then the holder of each key id already on file.
 * Nothing is locked here, so the caller must keep other registrations out until its save is done,
 * as MemoryRecordStore::RegisterDevice does.
 */
#include "pkg/store/owner_check.h"

#include <optional>

namespace store {

Result<void> CheckOwner(const RecordStore& records, const Device& device, std::span<const KeyID> keys) {
  return CheckOwner(OwnerLookup{[&records](std::string_view id) { return records.LoadDevice(id); },
                                [&records](std::string_view id) { return records.FindKey(id); }},
                    device, keys);
}

Result<void> CheckOwner(const OwnerLookup& records, const Device& device, std::span<const KeyID> keys) {
  const auto another_owner = [&](const Device& stored) {
    // A record with both fields empty has no owner and blocks nobody. Otherwise both must match:
    // stored (A, 1) is another owner than (A, 2).
    const bool owned = !stored.Issuer.empty() || !stored.Subject.empty();
    return owned && (stored.Issuer != device.Issuer || stored.Subject != device.Subject);
  };
  // The record of `id` when there is one; a missing one is none.
  const auto stored_device = [&records](std::string_view id) -> Result<std::optional<Device>> {
    auto stored = records.load_device(id);
    if (stored) return std::optional<Device>(*std::move(stored));
    if (stored.error().kind == Error::kMissing) return std::nullopt;
    return std::unexpected(std::move(stored.error()));
  };

  auto registered = stored_device(device.Device);
  if (!registered) {
    // A device id the naming rules refuse is SaveDevice's to report.
    if (registered.error().kind != Error::kRefused) return std::unexpected(std::move(registered.error()));
  } else if (*registered && another_owner(**registered)) {
    return std::unexpected(Error{Error::kForbidden, "device " + device.Device + " is registered to another account"});
  }
  for (const KeyID& key : keys) {
    auto found = records.find_key(key.KeyID);
    if (!found) {
      // Neither case has a record to replace. Any other error ends the check, since the owner is
      // then unknown.
      if (found.error().kind == Error::kMissing || found.error().kind == Error::kRefused) continue;
      return std::unexpected(std::move(found.error()));
    }
    if (found->Device == device.Device) continue;  // the device's own: checked above
    auto holder = stored_device(found->Device);
    if (!holder) {
      if (holder.error().kind == Error::kRefused) continue;  // names no record that can exist
      return std::unexpected(std::move(holder.error()));
    }
    // A key whose device record is gone has no owner to protect and passes.
    if (*holder && another_owner(**holder)) {
      return std::unexpected(Error{Error::kForbidden, "key id " + key.KeyID + " of device " + device.Device +
                                                          " belongs to device " + found->Device + " of another account"});
    }
  }
  return {};
}

}  // namespace store
