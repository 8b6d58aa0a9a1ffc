/*
 * Copies one store into another: it reads the source's signing keys and device list, checks the
 * target unless overwriting is allowed, then writes device by device and the signing keys last.
 * The two source reads and the target check precede the first write, so an error in them leaves
 * the target untouched.
 */
#include "pkg/store/copy.h"

namespace store {

Result<Copied> Copy(const RecordStore& from_records, const SigningKeys& from_keys, RecordStore& to_records,
                    SigningKeys& to_keys, bool overwrite) {
  auto ring = from_keys.Load();
  if (!ring) return std::unexpected(ring.error());
  auto devices = from_records.ListDevices();
  if (!devices) return std::unexpected(devices.error());
  if (!overwrite) {
    auto there = to_records.ListDevices();
    if (!there) return std::unexpected(there.error());
    auto keys_there = to_keys.Load();
    // A missing signing key is the wanted answer here; another error leaves open whether the
    // target is empty.
    if (!keys_there && keys_there.error().kind != Error::kMissing) return std::unexpected(keys_there.error());
    if (!there->empty() || keys_there) {
      return std::unexpected(Error{Error::kRefused, "the target holds records already; give --overwrite to replace them"});
    }
  }
  Copied copied;
  for (const std::string& id : *devices) {
    auto device = from_records.LoadDevice(id);
    if (!device) return std::unexpected(device.error());
    auto keys = from_records.KeysOf(id);
    if (!keys) return std::unexpected(keys.error());
    if (auto saved = to_records.SaveDevice(*device, *keys); !saved) return std::unexpected(saved.error());
    ++copied.devices;
    copied.keys += keys->size();
  }
  if (auto put = to_keys.Put(*ring); !put) return std::unexpected(put.error());
  // A ring with a staged key and no previous one gives 1 + 1 + 0 = 2.
  copied.signing_keys = 1 + (ring->next ? 1 : 0) + (ring->previous ? 1 : 0);
  return copied;
}

}  // namespace store
