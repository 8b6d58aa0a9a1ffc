#include "tools/registration.h"

#include <ctime>

#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/file/records.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"

namespace device {

std::expected<Registered, std::string> Register(const Identity& identity, std::string_view devices,
                                                std::string_view keys) {
  auto signing_pem = PublicKeyPEM(identity.signing);
  auto encryption_pem = PublicKeyPEM(identity.encryption);
  auto key_exchange_key = protocol::RandomBytes(32);
  if (!signing_pem) return std::unexpected(signing_pem.error());
  if (!encryption_pem) return std::unexpected(encryption_pem.error());
  if (!key_exchange_key) return std::unexpected(key_exchange_key.error());

  Registered written;
  const file::Device device{identity.device, "pssodevice", *signing_pem, *encryption_pem,
                            protocol::Base64Std(*key_exchange_key), std::time(nullptr)};
  written.device_record = file::Join(devices, file::DeviceFileName(identity.device));
  if (auto saved = file::Save(device, written.device_record); !saved) return std::unexpected(saved.error());

  for (const std::string& key_id : {identity.signing_key_id, identity.encryption_key_id}) {
    const file::KeyID record{key_id, identity.device, std::time(nullptr), *signing_pem};
    const std::optional<std::string> name = file::KeyFileName(key_id);
    if (!name) return std::unexpected("key id " + key_id + " is not standard Base64");
    written.key_records.push_back(file::Join(keys, *name));
    if (auto saved = file::Save(record, written.key_records.back()); !saved) return std::unexpected(saved.error());
  }
  return written;
}

}  // namespace device
