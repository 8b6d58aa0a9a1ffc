// The records in memory, for tests and tools: the RecordStore contract
// without files. The naming rules are the record files' (a device id holding
// "/" or a NUL, a key id that is not standard Base64 of at least one byte,
// a nonce that is not 32 bytes are refused), so that what one accepts the
// other does. Nothing is printed. The records are gone with the store.
#ifndef LANYARD_PKG_STORE_MEMORY_RECORD_STORE_H_
#define LANYARD_PKG_STORE_MEMORY_RECORD_STORE_H_

#include "pkg/ratelimit/ratelimit.h"
#include "pkg/store/record_store.h"

#include <map>
#include <mutex>
#include <set>

namespace store {

class MemoryRecordStore final : public RecordStore {
 public:
  explicit MemoryRecordStore(NonceBudget budget = {});

  Result<KeyID> FindKey(std::string_view key_id) const override;
  Result<Device> LoadDevice(std::string_view device) const override;
  // The names returned are "device <id>" and "key <id>".
  Result<SavedDevice> SaveDevice(const Device& device, std::span<const KeyID> keys,
                                 const std::function<void()>& device_saved = {}) override;
  Result<SavedDevice> RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                     const std::function<void()>& device_saved = {}) override;
  Result<std::vector<std::string>> ListDevices() const override;
  // In the byte order of their ids.
  Result<std::vector<KeyID>> KeysOf(std::string_view device) const override;
  Result<std::vector<std::string>> RemoveDevice(std::string_view device) override;
  Result<void> PutNonce(const Nonce& record) override;
  std::size_t DeleteExpiredNonces(std::int64_t now) override;
  std::size_t NonceCount() override;
  std::expected<void, std::chrono::seconds> TakeNonceBudget(std::string_view remote_addr) override;
  Result<NonceUse> ConsumeNonce(std::string_view nonce, std::int64_t now) override;
  Result<void> PutRefreshToken(const RefreshToken& token) override;
  Result<RefreshOutcome> UseRefreshToken(const RefreshRequest& request) override;
  Result<std::vector<RefreshToken>> RefreshTokensOf(std::string_view user) const override;
  Result<std::size_t> RevokeRefreshFamilies(RefreshOwner owner, std::string_view id) override;
  std::size_t DeleteExpiredRefreshTokens(std::int64_t now) override;

  // The nonce record of `nonce`, as stored; for tests.
  Result<Nonce> FindNonce(std::string_view nonce) const;

 private:
  mutable std::mutex mu_;
  std::mutex registering_;
  std::map<std::string, Device, std::less<>> devices_;
  std::map<std::string, KeyID, std::less<>> keys_;
  std::map<std::string, Nonce, std::less<>> nonces_;
  std::set<std::string, std::less<>> spent_nonces_;  // kept while their records are
  std::map<std::string, RefreshToken, std::less<>> refresh_tokens_;  // by hash
  ratelimit::ClientRateLimit nonce_budget_;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_MEMORY_RECORD_STORE_H_
