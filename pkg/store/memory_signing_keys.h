// The signing keys in memory, for tests: the SigningKeys contract without
// files. Current makes a key when there is none and prints nothing.
#ifndef LANYARD_PKG_STORE_MEMORY_SIGNING_KEYS_H_
#define LANYARD_PKG_STORE_MEMORY_SIGNING_KEYS_H_

#include "pkg/store/signing_keys.h"

#include <array>
#include <mutex>

namespace store {

class MemorySigningKeys final : public SigningKeys {
 public:
  explicit MemorySigningKeys(KeyUse use = KeyUse::kSigning) : SigningKeys(use) {}

  Result<protocol::SigningKey> Current() override;
  // "current key", "staged key", "previous key".
  std::string Location(KeyRole role) const override;

 protected:
  Result<std::optional<protocol::SigningKey>> Read(KeyRole role) const override;
  Result<void> Write(KeyRole role, const protocol::SigningKey& key) override;
  Result<void> Delete(KeyRole role) override;

 private:
  mutable std::mutex mu_;
  std::array<std::optional<protocol::SigningKey>, 3> keys_;  // by KeyRole
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_MEMORY_SIGNING_KEYS_H_
