/*
 * Holds devices, key ids, nonces and refresh tokens in ordered maps under one mutex, mu_, and
 * returns copies, so no caller keeps a reference into a map after the lock is released.
 * Registration takes a second mutex around its owner check and its save, which lock mu_
 * themselves. A nonce is stored, marked spent and later deleted with its mark; using a refresh
 * token spends it and stores a successor, or revokes its family. Each of these changes is made
 * under a single hold of mu_.
 */
#include "pkg/store/memory_record_store.h"

#include "pkg/store/owner_check.h"
#include "pkg/store/record_names.h"
#include "pkg/store/refresh_rules.h"

#include <algorithm>
#include <set>

namespace store {
namespace {

std::unexpected<Error> Fail(Error::Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

}  // namespace

MemoryRecordStore::MemoryRecordStore(NonceBudget budget) : nonce_budget_(budget.rate, budget.burst) {}

// An ill-formed id is kRefused and a well-formed one without a record is kMissing; CheckOwner
// takes either to mean that no key record would be replaced.
Result<KeyID> MemoryRecordStore::FindKey(std::string_view key_id) const {
  if (!GoodKeyID(key_id)) return Fail(Error::kRefused, "illegal base64 data in key id");
  const std::lock_guard lock(mu_);
  const auto found = keys_.find(key_id);
  if (found == keys_.end()) return Fail(Error::kMissing, "no key " + std::string(key_id));
  return found->second;
}

Result<Device> MemoryRecordStore::LoadDevice(std::string_view device) const {
  if (!GoodDeviceID(device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  const std::lock_guard lock(mu_);
  const auto found = devices_.find(device);
  if (found == devices_.end()) return Fail(Error::kMissing, "no device " + std::string(device));
  return found->second;
}

// All ids are checked before the first write, so a refusal leaves the store unchanged. The device
// is stored first and its keys second, under separate locks, so a reader in between can see the
// new device without its new keys. Keys saved earlier and absent from `keys` stay.
Result<SavedDevice> MemoryRecordStore::SaveDevice(const Device& device, std::span<const KeyID> keys,
                                                  const std::function<void()>& device_saved) {
  if (!GoodDeviceID(device.Device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  SavedDevice saved{"device " + device.Device, {}};
  for (const KeyID& key : keys) {
    if (key.Device != device.Device) return Fail(Error::kRefused, "key id " + key.KeyID + " names another device");
    if (!GoodKeyID(key.KeyID)) return Fail(Error::kRefused, "key id " + key.KeyID + " is not standard Base64");
    saved.key_records.push_back("key " + key.KeyID);
  }
  {
    const std::lock_guard lock(mu_);
    devices_.insert_or_assign(device.Device, device);
  }
  // Called with mu_ released, because std::mutex is not recursive and a callback that reads the
  // store would otherwise deadlock. Under RegisterDevice registering_ is still held, so the
  // callback must not register a device.
  if (device_saved) device_saved();
  const std::lock_guard lock(mu_);
  for (const KeyID& key : keys) keys_.insert_or_assign(key.KeyID, key);
  return saved;
}

Result<SavedDevice> MemoryRecordStore::RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                                      const std::function<void()>& device_saved) {
  // Held over both the check and the save, so a second registration of the same id is checked
  // against what the first one stored. It can't be mu_, which LoadDevice, FindKey and SaveDevice
  // lock themselves; the order is registering_ first, then mu_.
  const std::lock_guard lock(registering_);
  if (auto allowed = CheckOwner(*this, device, keys); !allowed) return std::unexpected(std::move(allowed.error()));
  return SaveDevice(device, keys, device_saved);
}

Result<std::vector<std::string>> MemoryRecordStore::ListDevices() const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

// The device id is not checked here: one that is ill-formed or unknown gives an empty list, not an
// error.
Result<std::vector<KeyID>> MemoryRecordStore::KeysOf(std::string_view device) const {
  const std::lock_guard lock(mu_);
  std::vector<KeyID> keys;
  for (const auto& [id, key] : keys_) {
    if (key.Device == device) keys.push_back(key);
  }
  return keys;
}

Result<std::vector<std::string>> MemoryRecordStore::RemoveDevice(std::string_view device) {
  if (!GoodDeviceID(device)) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  const std::lock_guard lock(mu_);
  std::vector<std::string> removed;
  // keys_ is ordered by key id, so finding a device's keys takes a full scan. Keys left without a
  // device record are removed too, and count as success: kMissing is returned only when neither a
  // key nor a device was found.
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->second.Device != device) {
      ++it;
      continue;
    }
    // The name is copied before the erase, which destroys it->first.
    removed.push_back("key " + it->first);
    it = keys_.erase(it);
  }
  if (const auto found = devices_.find(device); found != devices_.end()) {
    devices_.erase(found);
    removed.push_back("device " + std::string(device));
  }
  if (removed.empty()) return Fail(Error::kMissing, "no device " + std::string(device));
  return removed;
}

Result<void> MemoryRecordStore::PutNonce(const Nonce& record) {
  if (!GoodNonce(record.Nonce)) return Fail(Error::kRefused, "nonce is not 32 bytes in standard Base64");
  const std::lock_guard lock(mu_);
  // Storing a nonce again replaces its record but not its mark in spent_nonces_, so one already
  // consumed stays spent.
  nonces_.insert_or_assign(record.Nonce, record);
  return {};
}

std::size_t MemoryRecordStore::DeleteExpiredNonces(std::int64_t now) {
  const std::lock_guard lock(mu_);
  return std::erase_if(nonces_, [&](const auto& entry) {
    // The TTL is the last moment a nonce is good, as in ConsumeNonce: with TTL 100 it is kept at
    // 100 and deleted at 101.
    if (entry.second.TTL >= now) return false;
    // The mark goes with the record, so spent_nonces_ holds only nonces that are still in nonces_
    // and can't outgrow it.
    spent_nonces_.erase(entry.first);
    return true;
  });
}

std::size_t MemoryRecordStore::NonceCount() {
  const std::lock_guard lock(mu_);
  return nonces_.size();
}

std::expected<void, std::chrono::seconds> MemoryRecordStore::TakeNonceBudget(std::string_view remote_addr) {
  return nonce_budget_.Take(remote_addr, ratelimit::Clock::now());
}

Result<Nonce> MemoryRecordStore::FindNonce(std::string_view nonce) const {
  const std::lock_guard lock(mu_);
  const auto found = nonces_.find(nonce);
  if (found == nonces_.end()) return Fail(Error::kMissing, "no nonce " + std::string(nonce));
  return found->second;
}

// The lookup, the tests and the mark share one lock, so of two concurrent calls with the same
// nonce only one gets kConsumed. Spent is tested before expired: a consumed nonce past its TTL
// still reports kSpent, and kUnknown once its record is deleted.
Result<NonceUse> MemoryRecordStore::ConsumeNonce(std::string_view nonce, std::int64_t now) {
  const std::lock_guard lock(mu_);
  const auto found = nonces_.find(nonce);
  if (found == nonces_.end()) return NonceUse::kUnknown;
  if (spent_nonces_.contains(nonce)) return NonceUse::kSpent;
  if (found->second.TTL < now) return NonceUse::kExpired;
  spent_nonces_.emplace(nonce);
  return NonceUse::kConsumed;
}

Result<void> MemoryRecordStore::PutRefreshToken(const RefreshToken& token) {
  if (!GoodRefreshHash(token.Hash)) return Fail(Error::kRefused, "refresh token hash is not 64 hex digits");
  const std::lock_guard lock(mu_);
  refresh_tokens_.insert_or_assign(token.Hash, token);
  return {};
}

Result<RefreshOutcome> MemoryRecordStore::UseRefreshToken(const RefreshRequest& request) {
  const std::lock_guard lock(mu_);
  const auto found = refresh_tokens_.find(request.hash);
  std::optional<RefreshToken> presented;
  // A copy, so that the outcome and the successor are built from the token as it was presented,
  // whatever is changed in the map below.
  if (found != refresh_tokens_.end()) presented = found->second;
  RefreshOutcome outcome{CheckRefresh(presented, request), presented.value_or(RefreshToken{})};
  if (outcome.use == RefreshUse::kSpent) {
    // Reuse of a spent token revokes its whole family, including the successor it was rotated
    // into. The returned token is the earlier copy and still shows the state before this.
    for (auto& [hash, token] : refresh_tokens_) {
      if (token.Family == presented->Family) token.State = kRefreshRevoked;
    }
  } else if (outcome.use == RefreshUse::kRotated) {
    // The old token stays in the map as spent instead of being erased, so presenting it again
    // finds a record. If A is rotated into B, A is kept as spent and B is added under its own
    // hash.
    found->second.State = kRefreshSpent;
    outcome.token = NextRefreshToken(*presented, request);
    refresh_tokens_.insert_or_assign(outcome.token.Hash, outcome.token);
  }
  return outcome;
}

Result<std::vector<RefreshToken>> MemoryRecordStore::RefreshTokensOf(std::string_view user) const {
  const std::lock_guard lock(mu_);
  std::vector<RefreshToken> live;
  for (const auto& [hash, token] : refresh_tokens_) {
    if (token.User == user && token.State == kRefreshLive) live.push_back(token);
  }
  // The map is ordered by hash, so the tokens are sorted to give an order by family.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.Family < b.Family; });
  return live;
}

Result<std::size_t> MemoryRecordStore::RevokeRefreshFamilies(RefreshOwner owner, std::string_view id) {
  const std::lock_guard lock(mu_);
  const auto owned = [&](const RefreshToken& token) {
    return (owner == RefreshOwner::kUser ? token.User : token.Device) == id;
  };
  // Families are collected first and revoked in a second pass, so every token of a family goes,
  // also those that don't match `id` themselves. The result counts families, not tokens: a spent
  // and a live token of one family give 1, and a family already wholly revoked adds nothing.
  std::set<std::string> families;
  for (const auto& [hash, token] : refresh_tokens_) {
    if (owned(token) && token.State != kRefreshRevoked) families.insert(token.Family);
  }
  for (auto& [hash, token] : refresh_tokens_) {
    if (families.contains(token.Family)) token.State = kRefreshRevoked;
  }
  return families.size();
}

std::size_t MemoryRecordStore::DeleteExpiredRefreshTokens(std::int64_t now) {
  const std::lock_guard lock(mu_);
  return std::erase_if(refresh_tokens_, [now](const auto& entry) { return RefreshTokenGone(entry.second, now); });
}

}  // namespace store
