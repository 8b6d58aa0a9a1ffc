/*
 * Keeps devices, keys, nonces and refresh tokens as one JSON file per record. Calls for a single
 * record first turn its id into a file name and refuse one that does not fit, while searches by
 * device, user or family list a directory and read its records one by one. Rotating and revoking
 * refresh tokens run under a lock file, which the public methods take and the private helpers
 * expect to be held. Nonces need no lock, as a rename settles who consumed one. Their number is
 * kept in memory, unknown until first asked for or until a deletion pass sets it.
 */
#include "pkg/store/file_record_store.h"

#include "pkg/store/owner_check.h"
#include "pkg/store/record_names.h"
#include "pkg/store/refresh_rules.h"

#include "protocol/base64.h"
#include "pkg/base/error_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace store {
namespace {

constexpr std::string_view kSuffix = ".json";

std::unexpected<Error> Fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// What Join(dir, name) puts before a plain file name (one without "/"):
// Join's work on `dir`, done once.
std::string NamePrefix(const std::string& dir) {
  // The one-letter name is there to be cut off again: "data//keys/" becomes "data/keys/x" and then
  // "data/keys/". An empty directory gives an empty prefix.
  std::string joined = Join(dir, "x");
  joined.pop_back();
  return joined;
}

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> DeviceFileName(std::string_view device) {
  if (!GoodDeviceID(device)) return std::nullopt;
  return std::string(device) + std::string(kSuffix);
}

// Hex is used because Base64 may hold "/" and tells upper from lower case, which some file systems
// do not. For example "+/8=" decodes to the bytes FB FF and gives "fbff.json".
std::optional<std::string> KeyFileName(std::string_view key_id) {
  auto bytes = protocol::DecodeBase64Std(key_id);
  if (!bytes || bytes->empty()) return std::nullopt;
  return protocol::Hex(*bytes) + std::string(kSuffix);
}

// Accepts the names KeyFileName can produce: two digits per byte and at least one byte, so
// "abc.json" and ".json" are passed over.
bool IsKeyFileName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  return !name.empty() && name.size() % 2 == 0 && IsLowerHex(name);
}

// A nonce record is written with one write right after its file is made, so
// one that still can't be decoded this long after its last change was cut
// short by a crash; no live nonce is that old.
constexpr std::int64_t kUnreadableNonceAge = 600;

// Whether the file at `path` was last modified before `time` (Unix seconds).
bool WrittenBefore(const std::string& path, std::int64_t time) {
  // A failed stat gives false, so a file that has vanished or can't be examined counts as recent
  // and the deletion pass leaves it.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec < time;
}

// A nonce record consumed is renamed to this suffix.
constexpr std::string_view kSpentSuffix = ".spent";

// A nonce record's name, live or spent.
bool IsNonceFileName(std::string_view name) {
  // substr stops at the end of a shorter name, so the size test is what rejects a name with too
  // few digits.
  const std::string_view hex = name.substr(0, 2 * kNonceBytes), suffix = name.substr(hex.size());
  return hex.size() == 2 * kNonceBytes && IsLowerHex(hex) && (suffix == kSuffix || suffix == kSpentSuffix);
}

// An flock(2) on a file in `dir` (made when missing), held until destroyed.
class DirectoryLock {
 public:
  // Blocks until the present holder lets go. Each call opens the file anew, and flock treats
  // separate opens as rivals even within one process, so a thread that holds the lock must not
  // call this again for the same directory: it would wait for itself.
  static Result<DirectoryLock> Take(const std::string& dir) {
    const std::string path = Join(dir, ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
      ::mkdir(dir.c_str(), 0750);
      // The result of mkdir is not looked at, since another process may have made the directory
      // first; this second open tells whether it is there now.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return Fail(Error::kWriteFailed, base::SystemError("open", path, errno));
    // A signal can interrupt the wait with EINTR, which is no failure, so the loop asks again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Kept aside because close may change errno before the message is built.
        const int error = errno;
        ::close(fd);
        return Fail(Error::kWriteFailed, base::SystemError("lock", path, error));
      }
    }
    return DirectoryLock(fd);
  }
  // The source is left with -1, so just one of the two destructors closes the descriptor and the
  // lock is not dropped early when Take returns it.
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next holder.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Calls `visit` with each name in `dir`, in no particular order. A missing
// directory has no names.
Result<void> ForEachName(const std::string& dir, const std::function<void(std::string_view)>& visit) {
  // opendir fails on an empty path, while Join turns an empty directory into bare names in the
  // current one; "." makes the listing agree with that.
  const std::string listed = dir.empty() ? "." : dir;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(listed.c_str()), ::closedir);
  if (!listing) {
    if (errno == ENOENT) return {};
    return Fail(Error::kUnreadable, base::SystemError("open", listed, errno));
  }
  while (const dirent* entry = ::readdir(listing.get())) visit(entry->d_name);
  return {};
}

}  // namespace

// The prefixes are built from the member directories_, not from the parameter that was moved from.
// That works because directories_ is declared before them in the class and so is initialized
// first.
FileRecordStore::FileRecordStore(Directories directories, NonceBudget budget)
    : directories_(std::move(directories)),
      device_prefix_(NamePrefix(directories_.devices)),
      key_prefix_(NamePrefix(directories_.keys)),
      nonce_prefix_(NamePrefix(directories_.nonces)),
      refresh_prefix_(NamePrefix(directories_.refresh)),
      nonce_budget_(budget.rate, budget.burst) {}

Result<KeyID> FileRecordStore::FindKey(std::string_view key_id) const {
  const std::optional<std::string> name = KeyFileName(key_id);
  if (!name) return Fail(Error::kRefused, "illegal base64 data in key id");
  return keys_.Load(key_prefix_ + *name);
}

Result<Device> FileRecordStore::LoadDevice(std::string_view device) const {
  const std::optional<std::string> name = DeviceFileName(device);
  if (!name) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  return devices_.Load(device_prefix_ + *name);
}

// Checks every key and builds every path before the first write, so a refused key leaves all files
// as they were. A failed write later on does not undo the earlier ones.
Result<SavedDevice> FileRecordStore::SaveDevice(const Device& device, std::span<const KeyID> keys,
                                                const std::function<void()>& device_saved) {
  const std::optional<std::string> device_name = DeviceFileName(device.Device);
  if (!device_name) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  SavedDevice saved{Join(directories_.devices, *device_name), {}};
  for (const KeyID& key : keys) {
    if (key.Device != device.Device) return Fail(Error::kRefused, "key id " + key.KeyID + " names another device");
    const std::optional<std::string> name = KeyFileName(key.KeyID);
    if (!name) return Fail(Error::kRefused, "key id " + key.KeyID + " is not standard Base64");
    saved.key_records.push_back(Join(directories_.keys, *name));
  }

  if (auto written = Save(device, saved.device_record); !written) return Fail(Error::kWriteFailed, written.error());
  // Runs between the device record and its keys, so it has been called even when a key write below
  // fails.
  if (device_saved) device_saved();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto written = Save(keys[i], saved.key_records[i]); !written) {
      return Fail(Error::kWriteFailed, written.error());
    }
  }
  return saved;
}

Result<SavedDevice> FileRecordStore::RegisterDevice(const Device& device, std::span<const KeyID> keys,
                                                    const std::function<void()>& device_saved) {
  // Covers the check and the writes together; otherwise two registrations in this process could
  // both pass CheckOwner before either had saved its records.
  const std::lock_guard lock(registering_);
  if (auto allowed = CheckOwner(*this, device, keys); !allowed) return std::unexpected(std::move(allowed.error()));
  return SaveDevice(device, keys, device_saved);
}

Result<std::vector<std::string>> FileRecordStore::ListDevices() const {
  std::vector<std::string> devices;
  auto listed = ForEachName(directories_.devices, [&](std::string_view name) {
    // Takes the id back out of the file name: "mac1.json" gives "mac1".
    if (name.ends_with(kSuffix)) devices.emplace_back(name.substr(0, name.size() - kSuffix.size()));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(devices.begin(), devices.end());
  return devices;
}

// A key's file name does not tell its device, so each key record in the directory is read, and the
// cost grows with all keys, not with those of one device.
Result<std::vector<KeyID>> FileRecordStore::KeysOf(std::string_view device) const {
  std::vector<std::string> names;
  auto listed = ForEachName(directories_.keys, [&](std::string_view name) {
    if (IsKeyFileName(name)) names.emplace_back(name);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(names.begin(), names.end());
  std::vector<KeyID> keys;
  for (const std::string& name : names) {
    auto key = ReadRecord<KeyID>(Join(directories_.keys, name));
    // A record that can't be read or decoded, or that was deleted since the listing, is skipped
    // without an error.
    if (key && key->Device == device) keys.push_back(*std::move(key));
  }
  return keys;
}

// Deletes the keys first and the device record last. A failure on the way returns the error
// without the paths already deleted, and a second call goes on with what remains.
Result<std::vector<std::string>> FileRecordStore::RemoveDevice(std::string_view device) {
  const std::optional<std::string> device_name = DeviceFileName(device);
  if (!device_name) return Fail(Error::kRefused, "device id holds a \"/\" or a NUL");
  auto keys = KeysOf(device);
  if (!keys) return std::unexpected(std::move(keys.error()));

  std::vector<std::string> removed;
  for (const KeyID& key : *keys) {
    const std::string path = Join(directories_.keys, *KeyFileName(key.KeyID));
    auto gone = Remove(path);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) removed.push_back(path);
  }
  const std::string path = Join(directories_.devices, *device_name);
  auto gone = Remove(path);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) removed.push_back(path);
  // An id that had key records but no device record still succeeds; kMissing means that nothing at
  // all was deleted.
  if (removed.empty()) return Fail(Error::kMissing, "no device " + std::string(device));
  return removed;
}

Result<void> FileRecordStore::PutNonce(const Nonce& record) {
  const std::optional<std::string> bytes = protocol::DecodeBase64Std(record.Nonce);
  if (!bytes || bytes->size() != kNonceBytes) return Fail(Error::kRefused, "nonce is not 32 bytes in standard Base64");
  if (auto saved = Save(record, nonce_prefix_ + protocol::Hex(*bytes) + std::string(kSuffix)); !saved) {
    return Fail(Error::kWriteFailed, saved.error());
  }
  // A count of -1 is left alone, because the first listing will find this file by itself.
  // Otherwise a failed exchange reloads `count` and the loop tries again, so saves running at once
  // each add their one.
  std::int64_t count = nonce_count_.load();
  while (count >= 0 && !nonce_count_.compare_exchange_weak(count, count + 1)) {
  }
  return {};
}

// Collects the names before deleting, so the directory is not changed by this pass while it is
// being listed. If the listing fails, the stored count stays as it was.
std::size_t FileRecordStore::DeleteExpiredNonces(std::int64_t now) {
  std::vector<std::string> names;
  auto listed = ForEachName(directories_.nonces, [&](std::string_view name) {
    if (IsNonceFileName(name)) names.emplace_back(name);
  });
  if (!listed) return 0;
  std::size_t deleted = 0;
  for (const std::string& name : names) {
    const std::string path = Join(directories_.nonces, name);
    auto record = ReadRecord<Nonce>(path);
    // With `now` at 1000, a record with TTL 1000 stays and one with 999 goes; one that can't be
    // decoded goes if it was last changed before 400. Spent records follow the same rule, so a
    // nonce used twice is still known as spent until its file is deleted.
    if (record ? record->TTL >= now : !WrittenBefore(path, now - kUnreadableNonceAge)) continue;
    if (::unlink(path.c_str()) == 0) ++deleted;
  }
  // Replaces the running count and so clears any drift: 5 names found and 2 deleted store 3. A
  // file whose unlink failed stays counted.
  nonce_count_.store(static_cast<std::int64_t>(names.size() - deleted));
  return deleted;
}

std::size_t FileRecordStore::NonceCount() {
  std::int64_t count = nonce_count_.load();
  if (count < 0) {
    std::int64_t unknown = -1;
    count = static_cast<std::int64_t>(CountNonceFiles());
    // Stores the listing's result if the count is still -1. If another thread has set it
    // meanwhile, the exchange fails and puts that newer value in `unknown`, which is returned
    // instead.
    if (!nonce_count_.compare_exchange_strong(unknown, count)) count = unknown;
  }
  return static_cast<std::size_t>(count);
}

std::expected<void, std::chrono::seconds> FileRecordStore::TakeNonceBudget(std::string_view remote_addr) {
  return nonce_budget_.Take(remote_addr, ratelimit::Clock::now());
}

std::size_t FileRecordStore::CountNonceFiles() const {
  // Live and spent names both count, as they do in DeleteExpiredNonces; a directory that can't be
  // listed gives 0.
  std::size_t count = 0;
  (void)ForEachName(directories_.nonces, [&](std::string_view name) { count += IsNonceFileName(name); });
  return count;
}

Result<NonceUse> FileRecordStore::ConsumeNonce(std::string_view nonce, std::int64_t now) {
  const std::optional<std::string> bytes = protocol::DecodeBase64Std(nonce);
  if (!bytes || bytes->size() != kNonceBytes) return NonceUse::kUnknown;
  const std::string name = nonce_prefix_ + protocol::Hex(*bytes);
  const std::string live = name + std::string(kSuffix), spent = name + std::string(kSpentSuffix);
  auto record = ReadRecord<Nonce>(live);
  if (!record) {
    if (record.error().kind != Error::kMissing) return NonceUse::kUnknown;  // being written, or not a record
    // With no live file, the renamed one tells a nonce used before from one that was not found at
    // all.
    return StampOf(spent) ? NonceUse::kSpent : NonceUse::kUnknown;
  }
  // A nonce is still good in the second its TTL names, the same limit DeleteExpiredNonces keeps
  // to.
  if (record->TTL < now) return NonceUse::kExpired;
  // Of several renames of one file, one finds it there.
  if (::rename(live.c_str(), spent.c_str()) == 0) return NonceUse::kConsumed;
  // The live file was read a moment ago and is gone now, which is taken to mean that another
  // caller's rename came first.
  if (errno == ENOENT) return NonceUse::kSpent;
  return Fail(Error::kWriteFailed, base::SystemError("rename", live, errno));
}

std::string FileRecordStore::RefreshPath(std::string_view hash) const {
  return refresh_prefix_ + std::string(hash) + std::string(kSuffix);
}

// Takes no lock itself: PutRefreshToken, UseRefreshToken and RevokeRefreshFamilies hold it, the
// last two also while RevokeFamilies calls this.
Result<void> FileRecordStore::WriteRefreshToken(const RefreshToken& token) const {
  if (!GoodRefreshHash(token.Hash)) return Fail(Error::kRefused, "refresh token hash is not 64 hex digits");
  // Not flushed, as nonce records are not: a crash may lose a rotation (the
  // Mac's next refresh is then unknown, and it logs in again) or a spent
  // mark, never leave a record half written.
  if (auto written = WriteFileAtomically(RefreshPath(token.Hash), Marshal(token), /*flush=*/false); !written) {
    return Fail(Error::kWriteFailed, written.error());
  }
  return {};
}

Result<void> FileRecordStore::PutRefreshToken(const RefreshToken& token) {
  // Tested before the lock is taken, so a refused hash does not create the directory or the lock
  // file.
  if (!GoodRefreshHash(token.Hash)) return Fail(Error::kRefused, "refresh token hash is not 64 hex digits");
  // Makes the directory, when missing.
  auto lock = DirectoryLock::Take(directories_.refresh);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return WriteRefreshToken(token);
}

// Holds the lock from the read to the last write. Of two requests with the same token, the second
// therefore reads the state the first one wrote and can't rotate the same live record again.
Result<RefreshOutcome> FileRecordStore::UseRefreshToken(const RefreshRequest& request) {
  // A hash of the wrong form can't name a record, so it gets the default outcome instead of an
  // error, without waiting for the lock.
  if (!GoodRefreshHash(request.hash)) return RefreshOutcome{};
  auto lock = DirectoryLock::Take(directories_.refresh);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<RefreshToken> presented;
  if (auto record = ReadRecord<RefreshToken>(RefreshPath(request.hash))) {
    presented = *std::move(record);
  } else if (record.error().kind != Error::kMissing) {
    // Returned as an error, so that a damaged record is not taken for an unknown token; a missing
    // one leaves `presented` empty for CheckRefresh to judge.
    return std::unexpected(std::move(record.error()));
  }
  // The branches below dereference `presented`, so CheckRefresh must answer kSpent or kRotated
  // only when it was given a record.
  RefreshOutcome outcome{CheckRefresh(presented, request), presented.value_or(RefreshToken{})};
  if (outcome.use == RefreshUse::kSpent) {
    // A spent token shown again ends its whole family, the live successor included. The returned
    // token is still the record as it was read, before this change.
    if (auto revoked = RevokeFamilies({presented->Family}); !revoked) return std::unexpected(revoked.error());
  } else if (outcome.use == RefreshUse::kRotated) {
    // Spent first: a crash in between loses the next token, never the mark.
    RefreshToken spent = *presented;
    spent.State = kRefreshSpent;
    outcome.token = NextRefreshToken(*presented, request);
    if (auto written = WriteRefreshToken(spent); !written) return std::unexpected(written.error());
    if (auto written = WriteRefreshToken(outcome.token); !written) return std::unexpected(written.error());
  }
  return outcome;
}

// Visits the records in the order of their file names, so results don't depend on how the
// directory lists them. Records that can't be read are skipped; an error means the listing itself
// failed.
Result<void> FileRecordStore::ForEachRefreshToken(const std::function<void(const RefreshToken&)>& visit) const {
  std::vector<std::string> names;
  auto listed = ForEachName(directories_.refresh, [&](std::string_view name) {
    if (name.ends_with(kSuffix) && GoodRefreshHash(name.substr(0, name.size() - kSuffix.size()))) {
      names.emplace_back(name);
    }
  });
  if (!listed) return listed;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto record = ReadRecord<RefreshToken>(refresh_prefix_ + name)) visit(*record);
  }
  return {};
}

// Collects first and writes after the walk. Tokens already revoked are left out, so if a write
// fails midway, a repeated call goes on with the rest of the family.
Result<void> FileRecordStore::RevokeFamilies(const std::set<std::string>& families) const {
  std::vector<RefreshToken> ended;
  auto listed = ForEachRefreshToken([&](const RefreshToken& token) {
    if (families.contains(token.Family) && token.State != kRefreshRevoked) ended.push_back(token);
  });
  if (!listed) return listed;
  for (RefreshToken& token : ended) {
    token.State = kRefreshRevoked;
    if (auto written = WriteRefreshToken(token); !written) return written;
  }
  return {};
}

Result<std::vector<RefreshToken>> FileRecordStore::RefreshTokensOf(std::string_view user) const {
  std::vector<RefreshToken> live;
  auto listed = ForEachRefreshToken([&](const RefreshToken& token) {
    if (token.User == user && token.State == kRefreshLive) live.push_back(token);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Stable, so tokens of one family keep the file name order in which ForEachRefreshToken visited
  // them.
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.Family < b.Family; });
  return live;
}

// Finds families through their tokens and then revokes them whole, so one matching token is enough
// to end its family. The result counts families: three unrevoked tokens in two families return 2,
// and a second call returns 0.
Result<std::size_t> FileRecordStore::RevokeRefreshFamilies(RefreshOwner owner, std::string_view id) {
  auto lock = DirectoryLock::Take(directories_.refresh);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::set<std::string> families;
  auto listed = ForEachRefreshToken([&](const RefreshToken& token) {
    if ((owner == RefreshOwner::kUser ? token.User : token.Device) == id && token.State != kRefreshRevoked) {
      families.insert(token.Family);
    }
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (auto revoked = RevokeFamilies(families); !revoked) return std::unexpected(std::move(revoked.error()));
  return families.size();
}

std::size_t FileRecordStore::DeleteExpiredRefreshTokens(std::int64_t now) {
  std::vector<std::string> gone;
  (void)ForEachRefreshToken([&](const RefreshToken& token) {
    if (RefreshTokenGone(token, now)) gone.push_back(RefreshPath(token.Hash));
  });
  std::size_t deleted = 0;
  // The comparison adds 1 for a file deleted here and 0 for one that was already gone or could not
  // be removed.
  for (const std::string& path : gone) deleted += ::unlink(path.c_str()) == 0;
  return deleted;
}

}  // namespace store
