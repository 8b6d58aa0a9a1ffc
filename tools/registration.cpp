/*
 * Builds a device record and its two key records from an Identity, with a key exchange key made
 * anew on each call, and saves them through one SaveDevice call; the overload taking directories
 * only wraps a FileRecordStore around them.
 */
#include "tools/registration.h"

#include <vector>

#include "pkg/store/file_record_store.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"

namespace device {

std::expected<store::SavedDevice, std::string> Register(const Identity& identity, store::RecordStore& records) {
  auto signing_pem = PublicKeyPEM(identity.signing);
  auto encryption_pem = PublicKeyPEM(identity.encryption);
  auto key_exchange_key = protocol::RandomBytes(32);
  // All three can fail; checking them before SaveDevice means a failure here leaves the store
  // untouched.
  if (!signing_pem) return std::unexpected(signing_pem.error());
  if (!encryption_pem) return std::unexpected(encryption_pem.error());
  if (!key_exchange_key) return std::unexpected(key_exchange_key.error());

  const store::Device device{identity.device, "pssodevice", *signing_pem, *encryption_pem,
                            protocol::Base64Std(*key_exchange_key), base::Now()};
  std::vector<store::KeyID> key_records;
  for (const std::string& key_id : {identity.signing_key_id, identity.encryption_key_id}) {
    // Both key records carry the device's own creation time, so base::Now() is read once and the
    // times agree.
    key_records.push_back(store::KeyID{key_id, identity.device, device.CreationTime, *signing_pem});
  }
  auto written = records.SaveDevice(device, key_records);
  if (!written) return std::unexpected(std::move(written.error().text));
  return *std::move(written);
}

std::expected<store::SavedDevice, std::string> Register(const Identity& identity, std::string_view devices,
                                                      std::string_view keys) {
  store::FileRecordStore records(store::Directories{std::string(devices), std::string(keys), {}}, store::NonceBudget{});
  return Register(identity, records);
}

}  // namespace device
