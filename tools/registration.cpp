#include "tools/registration.h"

#include <vector>

#include "pkg/file/store.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"

namespace device {

std::expected<file::SavedDevice, std::string> Register(const Identity& identity, std::string_view devices,
                                                      std::string_view keys) {
  auto signing_pem = PublicKeyPEM(identity.signing);
  auto encryption_pem = PublicKeyPEM(identity.encryption);
  auto key_exchange_key = protocol::RandomBytes(32);
  if (!signing_pem) return std::unexpected(signing_pem.error());
  if (!encryption_pem) return std::unexpected(encryption_pem.error());
  if (!key_exchange_key) return std::unexpected(key_exchange_key.error());

  const file::Device device{identity.device, "pssodevice", *signing_pem, *encryption_pem,
                            protocol::Base64Std(*key_exchange_key), base::Now()};
  std::vector<file::KeyID> key_records;
  for (const std::string& key_id : {identity.signing_key_id, identity.encryption_key_id}) {
    key_records.push_back(file::KeyID{key_id, identity.device, device.CreationTime, *signing_pem});
  }
  const file::Store store(file::Directories{std::string(devices), std::string(keys), {}});
  auto written = store.SaveDevice(device, key_records);
  if (!written) return std::unexpected(std::move(written.error().text));
  return *std::move(written);
}

}  // namespace device
