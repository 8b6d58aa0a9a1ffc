// The device, key and nonce records, each kind in a directory of its own.
// Only the store turns a device id, key id or nonce into a file name:
//   device records  <devices>/<device id>.json
//   key records     <keys>/<lower-case hex of the key id decoded as standard Base64>.json
//   nonce records   <nonces>/<lower-case hex of the 32 nonce bytes>.json,
//                   renamed to .spent when consumed (one rename wins)
//   refresh tokens  <refresh>/<the token's SHA-256 in lower-case hex>.json,
//                   written without "Removing file" and not flushed (a
//                   crash may lose a rotation, as it may lose a nonce);
//                   rotations and
//                   revocations hold an flock(2) on <refresh>/.lock, so that
//                   they run one at a time across processes
// A device id holding "/" or a NUL is refused, as is a key id that is not
// standard Base64 of at least one byte. A full path is the directory and the
// name joined by "/" and cleaned lexically; an empty directory leaves the bare
// name.
//
// Every record is replaced atomically (see Save in record_file.h): a concurrent
// reader sees a whole old record or a whole new one, never a part; a new
// nonce record can be seen empty while it is written. Groups of
// records are not: between the writes of SaveDevice or the deletions of
// RemoveDevice a reader can see some records of the group and not others.
// Nothing is locked but RegisterDevice against itself; where two writers
// race on one record, the last rename wins. The operations print only what
// Save and ReadFile print.
//
// FindKey and LoadDevice keep the records they decode and use them again
// while the files stay unchanged (see record_cache.h): every change to a
// record file, a deletion included, is seen by the next call.
#ifndef LANYARD_PKG_STORE_FILE_RECORD_STORE_H_
#define LANYARD_PKG_STORE_FILE_RECORD_STORE_H_

#include "pkg/ratelimit/ratelimit.h"
#include "pkg/store/record_file.h"
#include "pkg/store/record_cache.h"
#include "pkg/store/record_store.h"
#include "pkg/store/records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct Directories {
  std::string devices;
  std::string keys;
  std::string nonces;
  std::string refresh{};
};

class FileRecordStore final : public RecordStore {
 public:
  FileRecordStore(Directories directories, NonceBudget budget);
  FileRecordStore(const FileRecordStore&) = delete;
  FileRecordStore& operator=(const FileRecordStore&) = delete;

  // FindKey's errors: kRefused "illegal base64 data in key id"; kMissing or
  // kUnreadable with ReadFile's text (and its printed line); kMalformed with
  // the decoder's text. LoadDevice's likewise.
  Result<KeyID> FindKey(std::string_view key_id) const override;
  Result<Device> LoadDevice(std::string_view device) const override;
  // Save prints "Removing file" for each record replaced. The names returned
  // are the files' paths.
  Result<SavedDevice> SaveDevice(const Device& device, std::span<const KeyID> keys,
                                 const std::function<void()>& device_saved = {}) override;
  // Writers in other processes, and RemoveDevice, are not held back.
  Result<SavedDevice> RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                     const std::function<void()>& device_saved = {}) override;
  // A missing directory holds none; one that can't be listed is kUnreadable.
  Result<std::vector<std::string>> ListDevices() const override;
  // In the order of their file names.
  Result<std::vector<KeyID>> KeysOf(std::string_view device) const override;
  // Returns the paths of the files deleted.
  Result<std::vector<std::string>> RemoveDevice(std::string_view device) override;
  // Not flushed to disk: a nonce that a crash loses is simply unknown.
  Result<void> PutNonce(const Nonce& record) override;
  // Touches only files named like nonce records; one that can't be read or
  // decoded is left alone for ten minutes after its last change, then
  // deleted as what a crash in the middle of PutNonce left. A missing
  // directory is no error.
  std::size_t DeleteExpiredNonces(std::int64_t now) override;
  // The first call lists the directory; afterwards the count is kept by
  // PutNonce and DeleteExpiredNonces without touching the disk, so it costs
  // one atomic load. It is exact again after each DeleteExpiredNonces; in
  // between, writes by other processes and saves that race with a deletion
  // pass can make it off by the number of such records.
  std::size_t NonceCount() override;
  // Counted in this process alone.
  std::expected<void, std::chrono::seconds> TakeNonceBudget(std::string_view remote_addr) override;
  Result<NonceUse> ConsumeNonce(std::string_view nonce, std::int64_t now) override;
  Result<void> PutRefreshToken(const RefreshToken& token) override;
  Result<RefreshOutcome> UseRefreshToken(const RefreshRequest& request) override;
  // These three read every refresh token record.
  Result<std::vector<RefreshToken>> RefreshTokensOf(std::string_view user) const override;
  Result<std::size_t> RevokeRefreshFamilies(RefreshOwner owner, std::string_view id) override;
  std::size_t DeleteExpiredRefreshTokens(std::int64_t now) override;

 private:
  std::size_t CountNonceFiles() const;
  std::string RefreshPath(std::string_view hash) const;
  Result<void> WriteRefreshToken(const RefreshToken& token) const;
  // Calls `visit` with each refresh token record that reads.
  Result<void> ForEachRefreshToken(const std::function<void(const RefreshToken&)>& visit) const;
  // Marks every token of `families` revoked.
  Result<void> RevokeFamilies(const std::set<std::string>& families) const;

  const Directories directories_;
  // A record's path is its directory's prefix and its name.
  const std::string device_prefix_, key_prefix_, nonce_prefix_, refresh_prefix_;
  // Read on every token request; kept for as many devices as a large site has.
  mutable RecordCache<Device> devices_{8192};
  mutable RecordCache<KeyID> keys_{16384};
  std::mutex registering_;  // held by RegisterDevice from its check to its last write
  std::atomic<std::int64_t> nonce_count_{-1};  // -1: not yet counted
  ratelimit::ClientRateLimit nonce_budget_;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_FILE_RECORD_STORE_H_
