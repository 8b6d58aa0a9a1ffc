/*
 * Keeps the key of each role in a file of its own, so one role can be replaced or removed without
 * touching the others. Current goes through a cache checked against the file's stamp and makes a
 * key when the file is absent. Read, Write and Delete go to the disk each time, finding their file
 * through Location.
 */
#include "pkg/store/file_signing_keys.h"

#include "pkg/base/print.h"
#include "pkg/store/record_file.h"
#include "pkg/store/records.h"

#include <sys/stat.h>

#include <cerrno>

namespace store {

// Members are initialised in declared order, so path_ already holds the moved string when the
// other two are built from it: "k.json" gives "k.json.next" and "k.json.previous".
FileSigningKeys::FileSigningKeys(std::string path, KeyUse use)
    : SigningKeys(use),
      path_(std::move(path)), next_path_(path_ + ".next"), previous_path_(path_ + ".previous") {}

Result<protocol::SigningKey> FileSigningKeys::Current() {
  struct stat st;
  const bool found = ::stat(path_.c_str(), &st) == 0;
  // Only ENOENT leads to a new key. Any other stat failure falls through to the read and ends as
  // an error, so a key that exists but can't be reached is not replaced.
  if (!found && errno == ENOENT) {
    base::Println(MakingLine(use()));
    auto made = MakeKey(use());
    if (!made) {
      base::Println("error making key");
      return std::unexpected(made.error());
    }
    if (!Save(*made, path_)) return std::unexpected(Error{Error::kWriteFailed, "error creating jwks"});
    return *std::move(made);
  }

  if (const char* line = ReadingLine(use())) base::Println(line);
  // Passing on the stamp just taken saves a second stat; without a stamp nothing kept can match,
  // and the file is read.
  auto key = cache_.Load(path_, found ? std::optional(StampOf(st)) : std::nullopt);
  if (!key && key.error().kind == Error::kMalformed) return std::unexpected(Error{Error::kMalformed, "error Unmarshal file"});
  if (!key) {
    base::Println("error reading file");
    return std::unexpected(Error{Error::kUnreadable, "error reading file"});
  }
  return *std::move(key);
}

Result<std::optional<protocol::SigningKey>> FileSigningKeys::Read(KeyRole role) const {
  const std::string path = Location(role);
  auto bytes = ReadRecordFile(path);
  // An absent file means the role has no key, which is a success; an empty file is kUnreadable and
  // so an error.
  if (!bytes && bytes.error().kind == Error::kMissing) return std::nullopt;
  if (!bytes) return std::unexpected(Error{Error::kUnreadable, path + ": " + bytes.error().text});
  protocol::SigningKey record;
  if (auto read = Unmarshal(*bytes, record); !read) {
    return std::unexpected(Error{Error::kMalformed, path + ": " + read.error()});
  }
  return record;
}

Result<void> FileSigningKeys::Write(KeyRole role, const protocol::SigningKey& key) {
  const std::string path = Location(role);
  if (auto saved = Save(key, path); !saved) return std::unexpected(Error{Error::kWriteFailed, path + ": " + saved.error()});
  return {};
}

Result<void> FileSigningKeys::Delete(KeyRole role) {
  // Remove reports an absent file as false, not as an error, so deleting a role that has no key
  // succeeds.
  if (auto removed = Remove(Location(role)); !removed) return std::unexpected(removed.error());
  return {};
}

std::string FileSigningKeys::Location(KeyRole role) const {
  switch (role) {
    case KeyRole::kNext: return next_path_;
    case KeyRole::kPrevious: return previous_path_;
    case KeyRole::kCurrent: break;
  }
  return path_;
}

}  // namespace store
