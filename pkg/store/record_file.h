// The record store: small JSON records, one per file, in the directories
// that the settings name.
//
// Save replaces a record atomically: a reader sees the old record or the new
// one, never none or a part. Device, key and service-key records are on disk
// (flushed) when Save returns. A nonce record, always new, is created in
// place by one write and not flushed: while it is written a reader can find
// it empty (ReadFile's "error reading file"), never a part of it. A record is
// at most kMaxRecordSize bytes, so everything stored can be read back.
#ifndef LANYARD_PKG_STORE_RECORD_FILE_H_
#define LANYARD_PKG_STORE_RECORD_FILE_H_

#include "pkg/base/error.h"
#include "pkg/store/records.h"
#include "protocol/signing_key.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::size_t kMaxRecordSize = 64 << 10;

using base::Error;

// Stores `record` as the file `path`. Creates the parent directory (mode
// 0750) when it is missing and its own parent exists; the file gets mode 0600.
// Prints "Removing file" when a record was there before.
std::expected<void, std::string> Save(const Device& record, std::string_view path);
std::expected<void, std::string> Save(const KeyID& record, std::string_view path);
std::expected<void, std::string> Save(const Nonce& record, std::string_view path);
std::expected<void, std::string> Save(const protocol::SigningKey& record, std::string_view path);

// Writes `bytes` as the file `path`, mode 0600 (narrowed by the umask), the
// way Save writes a record: into a new temporary file beside `path`, created
// with O_EXCL (so no planted link or left-over file is opened), flushed, and
// renamed over `path`. A reader, or a crash, leaves the old content or the
// new, never a part. Without `flush` nothing is synced to disk: a crash may
// then lose the new content (leaving the old one, or none for a new file).
// Prints nothing; does not make the directory.
std::expected<void, std::string> WriteFileAtomically(std::string_view path, std::string_view bytes,
                                                     bool flush = true);

// The whole file's bytes. Fails with "error opening file in ReadFile" when it
// can't be opened, and with "error reading file" (also printed) when reading
// fails, the file is empty, or it is larger than kMaxRecordSize.
std::expected<std::string, std::string> ReadFile(std::string_view path);

// Deletes the record file `path`; false when there was no such file. The
// error is kWriteFailed, "remove <path>: <reason>".
std::expected<bool, Error> Remove(std::string_view path);

// What stat(2) says of a file that changes whenever its content does.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path`, when stat(2) succeeds.
std::optional<FileStamp> StampOf(const std::string& path);
// The stamp in what stat(2) said.
FileStamp StampOf(const struct stat& st);

// ReadFile, telling a missing file (kMissing) from other failures
// (kUnreadable); the texts and printed lines are ReadFile's. `stamp`, when
// given, receives the stamp of the file read, taken before reading it (none
// when fstat fails).
std::expected<std::string, Error> ReadRecordFile(std::string_view path, std::optional<FileStamp>* stamp = nullptr);

// ReadRecordFile, then the bytes decoded as a `Record` (kMalformed with the
// decoder's text).
template <typename Record>
std::expected<Record, Error> ReadRecord(std::string_view path, std::optional<FileStamp>* stamp = nullptr) {
  auto bytes = ReadRecordFile(path, stamp);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Record record;
  if (auto read = Unmarshal(*bytes, record); !read) return std::unexpected(Error{Error::kMalformed, read.error()});
  return record;
}

// The whole file `path` when it holds at most `max_size` bytes, for a tool's
// own files; reads no more than one byte past that. The error names the path
// ("open <path>: <reason>", "<path> is larger than <max_size> bytes"). Prints
// nothing.
std::expected<std::string, std::string> ReadSmallFile(std::string_view path, std::size_t max_size);

}  // namespace store

#endif  // LANYARD_PKG_STORE_RECORD_FILE_H_
