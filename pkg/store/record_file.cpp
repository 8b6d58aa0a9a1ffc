#include "pkg/store/record_file.h"

#include "pkg/base/error_text.h"
#include "pkg/base/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace store {

FileStamp StampOf(const struct stat& st) {
  constexpr std::int64_t kNano = 1'000'000'000;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * kNano + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * kNano + st.st_ctim.tv_nsec};
}

namespace {

enum class Durability { kFlushed, kBuffered };

// "<op> <path>: <reason>" for the current errno.
std::string SysError(std::string_view op, std::string_view path) { return base::SystemError(op, path, errno); }

// Reads `fd` to its end into `bytes`, but no more than `limit` + 1 bytes, so
// that a file past the limit shows as such. False, with errno set, when a read
// fails. `stamp`, when given, receives the file's stamp before the read (none
// when fstat fails).
bool ReadUpTo(int fd, std::size_t limit, std::string& bytes, std::optional<FileStamp>* stamp = nullptr) {
  // Room for the file as it stands and one byte more, to see it end (or
  // grow); never more than one byte past the limit.
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (stamp != nullptr && known) *stamp = StampOf(st);
  const std::size_t expected = known && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  bytes.assign(std::min(expected, limit) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > limit) break;
      bytes.resize(std::min(2 * size, limit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return true;
}

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Why Replace failed: the step, so that Save can print what it prints.
struct ReplaceError {
  enum Step { kOpen, kWrite, kClose, kRename } step;
  std::string text;
};

// Writes `bytes` to a new file beside `path` and renames it over `path`.
std::expected<void, ReplaceError> Replace(const std::string& path, const std::string& dir, std::string_view bytes,
                                          Durability durability) {
  const std::size_t slash = path.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                     path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  // O_CREAT | O_EXCL, mode 0600 narrowed by the umask: never an existing file or link.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReplaceError{ReplaceError::kOpen, SysError("open", path)});

  std::optional<ReplaceError> error;
  if (!base::WriteAll(fd, bytes)) {
    error = {ReplaceError::kWrite, SysError("write", path)};
  } else if (durability == Durability::kFlushed && ::fsync(fd) != 0) {
    error = {ReplaceError::kWrite, SysError("sync", path)};
  }
  if (::close(fd) != 0 && !error) error = {ReplaceError::kClose, SysError("close", path)};
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = {ReplaceError::kRename, SysError("rename", path)};
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(*std::move(error));
  }
  if (durability == Durability::kFlushed) SyncDirectory(dir);
  return {};
}

std::string Parent(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::expected<void, std::string> SaveEncoded(std::string_view encoded, std::string_view path_view,
                                             Durability durability) {
  const std::string path(path_view);
  const std::string dir = Parent(path);
  if (Missing(dir)) ::mkdir(dir.c_str(), 0750);  // a failure shows when the file is made

  if (!Missing(path)) base::Println("Removing file");

  if (encoded.size() > kMaxRecordSize) {
    base::Println("error marshalledData");
    return std::unexpected("record of " + std::to_string(encoded.size()) + " bytes exceeds the limit of " +
                           std::to_string(kMaxRecordSize));
  }
  auto replaced = Replace(path, dir, encoded, durability);
  if (!replaced) {
    if (replaced.error().step == ReplaceError::kOpen || replaced.error().step == ReplaceError::kClose) {
      base::Println(replaced.error().text);
    }
    return std::unexpected(std::move(replaced.error().text));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> Save(const Device& record, std::string_view path) {
  return SaveEncoded(Marshal(record), path, Durability::kFlushed);
}

std::expected<void, std::string> Save(const KeyID& record, std::string_view path) {
  return SaveEncoded(Marshal(record), path, Durability::kFlushed);
}

// A nonce record is new: its name comes from 256 fresh random bits, so it is
// created under that name (O_EXCL: never an existing file or a planted link)
// and filled by one write, without a temporary file and rename. A reader
// that comes in between finds it empty, as if it were not there yet; a write
// that fails deletes it. It is not flushed: a nonce lives five minutes, and
// one that a crash loses or leaves empty is simply unknown to the server
// (an empty record reads as no record). A record already there (a name
// planted or saved twice) is replaced as every other record is.
std::expected<void, std::string> Save(const Nonce& record, std::string_view path_view) {
  const std::string encoded = Marshal(record);
  const std::string path(path_view);
  if (encoded.size() > kMaxRecordSize) return SaveEncoded(encoded, path, Durability::kBuffered);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(path.c_str(), kCreate, 0600);
  if (fd < 0 && errno == ENOENT) {
    ::mkdir(Parent(path).c_str(), 0750);  // only the last level; a failure shows when the file is made again
    fd = ::open(path.c_str(), kCreate, 0600);
  }
  if (fd < 0 && errno == EEXIST) return SaveEncoded(encoded, path, Durability::kBuffered);
  if (fd < 0) {
    std::string error = SysError("open", path);
    base::Println(error);
    return std::unexpected(std::move(error));
  }
  std::optional<std::string> error;
  if (!base::WriteAll(fd, encoded)) error = SysError("write", path);
  if (::close(fd) != 0 && !error) {
    error = SysError("close", path);
    base::Println(*error);
  }
  if (error) {
    ::unlink(path.c_str());
    return std::unexpected(*std::move(error));
  }
  return {};
}

std::expected<void, std::string> Save(const protocol::SigningKey& record, std::string_view path) {
  return SaveEncoded(Marshal(record), path, Durability::kFlushed);
}

std::expected<bool, Error> Remove(std::string_view path_view) {
  const std::string path(path_view);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(Error{Error::kWriteFailed, base::SystemError("remove", path, errno)});
}

std::expected<void, std::string> WriteFileAtomically(std::string_view path_view, std::string_view bytes, bool flush) {
  const std::string path(path_view);
  auto replaced = Replace(path, Parent(path), bytes, flush ? Durability::kFlushed : Durability::kBuffered);
  if (!replaced) return std::unexpected(std::move(replaced.error().text));
  return {};
}

std::expected<std::string, std::string> ReadFile(std::string_view path) {
  auto bytes = ReadRecordFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return *std::move(bytes);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

std::expected<std::string, Error> ReadRecordFile(std::string_view path_view, std::optional<FileStamp>* stamp) {
  const std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error::Kind kind = errno == ENOENT ? Error::kMissing : Error::kUnreadable;
    return std::unexpected(Error{kind, "error opening file in ReadFile"});
  }
  std::string bytes;
  if (!ReadUpTo(fd, kMaxRecordSize, bytes, stamp) || bytes.empty() || bytes.size() > kMaxRecordSize) {
    base::Println("error reading file");
    if (::close(fd) != 0) base::Println(SysError("close", path));
    return std::unexpected(Error{Error::kUnreadable, "error reading file"});
  }
  if (::close(fd) != 0) {
    std::string error = SysError("close", path);
    base::Println(error);
    return std::unexpected(Error{Error::kUnreadable, std::move(error)});
  }
  return bytes;
}

std::expected<std::string, std::string> ReadSmallFile(std::string_view path_view, std::size_t max_size) {
  const std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path));
  std::string bytes;
  std::string error = ReadUpTo(fd, max_size, bytes) ? "" : SysError("read", path);
  ::close(fd);
  if (!error.empty()) return std::unexpected(std::move(error));
  if (bytes.size() > max_size) return std::unexpected(path + " is larger than " + std::to_string(max_size) + " bytes");
  return bytes;
}

}  // namespace store
