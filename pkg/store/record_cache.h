// Decoded records kept in memory for as long as their files stay unchanged,
// so that a record read on every request costs one stat(2) instead of an
// open, a read and a decode.
//
// A kept record is used only while its file's stamp (device, inode, size,
// modification and change times) is the one it was read under. Every record
// is replaced by a rename, which brings a new inode and a new change time;
// an edit in place moves the change time too, which no one can set back. A
// file changed within `settle` of being read is not kept: a later change in
// the same tick of the file system's clock could leave its stamp alone (the
// rule git applies to its "racily clean" index entries). So every change to a
// record, however it is made, is seen by the next Load.
//
// Thread-safe. At most `capacity` records are kept; a full cache drops one
// to keep another.
#ifndef LANYARD_PKG_STORE_RECORD_CACHE_H_
#define LANYARD_PKG_STORE_RECORD_CACHE_H_

#include "pkg/store/record_file.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace store {

template <typename Record>
class RecordCache {
 public:
  explicit RecordCache(std::size_t capacity, std::chrono::seconds settle = std::chrono::seconds(2))
      : capacity_(capacity), settle_(settle) {}
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // The record in the file `path`: kept, or read with ReadRecord, with its
  // errors and printed lines.
  std::expected<Record, Error> Load(const std::string& path) { return Load(path, StampOf(path)); }
  // The same, for a caller that has just taken the file's stamp (none when
  // stat(2) failed).
  std::expected<Record, Error> Load(const std::string& path, const std::optional<FileStamp>& current);

  // How many records are kept.
  std::size_t size() const;

 private:
  struct Kept {
    FileStamp stamp;
    std::shared_ptr<const Record> record;
  };

  const std::size_t capacity_;
  const std::chrono::seconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_RECORD_CACHE_H_
