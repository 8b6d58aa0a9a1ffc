// The device, key and nonce records, each kind in a directory of its own.
// Only the store turns a device id, key id or nonce into a file name:
//   device records  <devices>/<device id>.json
//   key records     <keys>/<lower-case hex of the key id decoded as standard Base64>.json
//   nonce records   <nonces>/<lower-case hex of the 32 nonce bytes>.json
// A device id holding "/" or a NUL is refused, as is a key id that is not
// standard Base64 of at least one byte. A full path is the directory and the
// name joined by "/" and cleaned lexically; an empty directory leaves the bare
// name.
//
// Every record is replaced atomically (see Save in file.h): a concurrent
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
#ifndef LANYARD_PKG_FILE_STORE_H_
#define LANYARD_PKG_FILE_STORE_H_

#include "pkg/file/file.h"
#include "pkg/file/record_cache.h"
#include "pkg/file/records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace file {

template <typename T>
using Result = std::expected<T, Error>;

struct Directories {
  std::string devices;
  std::string keys;
  std::string nonces;
};

// The files a SaveDevice wrote.
struct SavedDevice {
  std::string device_record;
  std::vector<std::string> key_records;  // in the order of the keys given
};

class Store {
 public:
  explicit Store(Directories directories);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store of the directories that the settings DeviceFilePath, KeyPath
  // and NoncePath name.
  static Store& Records();

  // The key record of `key_id` (standard Base64, as a request token names
  // it). Errors: kRefused "illegal base64 data in key id"; kMissing or
  // kUnreadable with ReadFile's text (and its printed line); kMalformed with
  // the decoder's text.
  Result<KeyID> FindKey(std::string_view key_id) const;

  // The device record of `device`. Errors: kRefused for a device id the
  // naming rules refuse; kMissing, kUnreadable, kMalformed as for FindKey.
  Result<Device> LoadDevice(std::string_view device) const;

  // Writes the device record, then the key records in the order given, each
  // replacing a record already there (Save prints "Removing file"). Every
  // key must name `device` and every name must pass the rules, else nothing
  // is written (kRefused). A failed write ends the operation with kWriteFailed
  // and Save's text, keeping the records written before it. Writing the
  // device first means a key record found by FindKey names a device record
  // that exists, unless a RemoveDevice runs at the same time.
  Result<SavedDevice> SaveDevice(const Device& device, std::span<const KeyID> keys) const;

  // SaveDevice for a registration by the owner that `device` names (its
  // Issuer and Subject), refused with kForbidden, naming the device ids
  // involved, when a record it would replace belongs to another owner: the
  // device record, or a key record whose device record does. A record
  // without an owner (written before devices had owners, or by a tool), a
  // key record whose device record is gone, and the owner's own records of
  // any device are replaced; a key id thus moves between devices of one
  // owner. A record that can't be read or decoded fails the registration
  // with its error. Registrations through one Store run one at a time, so
  // two owners racing for a record can't both pass the check; writers in
  // other processes, and RemoveDevice, are not held back.
  Result<SavedDevice> RegisterDevice(const Device& device, std::span<const KeyID> keys) const;

  // The ids of the device records, in byte order. A missing directory holds
  // none; one that can't be listed is kUnreadable.
  Result<std::vector<std::string>> ListDevices() const;

  // The key records that name `device`, in the order of their file names.
  // Records that can't be read or decoded are left out.
  Result<std::vector<KeyID>> KeysOf(std::string_view device) const;

  // Deletes the key records that name `device`, then its device record, so
  // that no new request finds a key of a device half removed. Returns the
  // files deleted, key records first. kMissing when there was nothing to
  // delete; kRefused for a device id the rules refuse.
  Result<std::vector<std::string>> RemoveDevice(std::string_view device) const;

  // Stores a nonce record, named after the 32 bytes whose standard Base64 is
  // `record.Nonce` (kRefused when it is not that). Not flushed to disk: a
  // nonce that a crash loses is simply unknown.
  Result<void> PutNonce(const Nonce& record);

  // Deletes the nonce records whose TTL is before `now` (Unix seconds) and
  // returns how many it deleted. Touches only files named like nonce records;
  // one that can't be read or decoded is left alone for ten minutes after its
  // last change, then deleted as what a crash in the middle of PutNonce left.
  // A missing directory is no error.
  std::size_t DeleteExpiredNonces(std::int64_t now);

  // How many nonce records there are, live or expired but not yet deleted.
  // The first call lists the directory; afterwards the count is kept by
  // PutNonce and DeleteExpiredNonces without touching the disk, so it costs
  // one atomic load. It is exact again after each DeleteExpiredNonces;
  // in between, writes by other processes and saves that race with a
  // deletion pass can make it off by the number of such records.
  std::size_t NonceCount();

 private:
  std::size_t CountNonceFiles() const;

  const Directories directories_;
  // A record's path is its directory's prefix and its name.
  const std::string device_prefix_, key_prefix_, nonce_prefix_;
  // Read on every token request; kept for as many devices as a large site has.
  mutable RecordCache<Device> devices_{8192};
  mutable RecordCache<KeyID> keys_{16384};
  mutable std::mutex registering_;  // held by RegisterDevice from its check to its last write
  std::atomic<std::int64_t> nonce_count_{-1};  // -1: not yet counted
};

}  // namespace file

#endif  // LANYARD_PKG_FILE_STORE_H_
