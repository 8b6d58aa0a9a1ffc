/*
 * Keeps an optional key for each KeyRole in an array indexed by the role's value, so those values
 * must stay within 0 to 2. One mutex guards the array and callers get copies.
 */
#include "pkg/store/memory_signing_keys.h"

namespace store {

Result<protocol::SigningKey> MemorySigningKeys::Current() {
  const std::lock_guard lock(mu_);
  auto& current = keys_[static_cast<std::size_t>(KeyRole::kCurrent)];
  // The lock stays held while the key is made, so concurrent first calls return the same key. A
  // failure leaves the slot empty, and the next call tries again.
  if (!current) {
    auto made = MakeKey(use());
    if (!made) return std::unexpected(made.error());
    current = *std::move(made);
  }
  return *current;
}

std::string MemorySigningKeys::Location(KeyRole role) const {
  switch (role) {
    case KeyRole::kNext: return "staged key";
    case KeyRole::kPrevious: return "previous key";
    case KeyRole::kCurrent: break;
  }
  return "current key";
}

Result<std::optional<protocol::SigningKey>> MemorySigningKeys::Read(KeyRole role) const {
  const std::lock_guard lock(mu_);
  return keys_[static_cast<std::size_t>(role)];
}

Result<void> MemorySigningKeys::Write(KeyRole role, const protocol::SigningKey& key) {
  const std::lock_guard lock(mu_);
  keys_[static_cast<std::size_t>(role)] = key;
  return {};
}

Result<void> MemorySigningKeys::Delete(KeyRole role) {
  const std::lock_guard lock(mu_);
  keys_[static_cast<std::size_t>(role)].reset();
  return {};
}

}  // namespace store
