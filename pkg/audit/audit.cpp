/*
 * Appends audit events to a log file as one JSON object per line and keeps up when that file is
 * renamed or removed. Trail passes an event to Log, which formats it, checks that the path still
 * names the open file, and appends the line with a single write. The open file is shared state: a
 * mutex guards swapping it, while shared ownership lets a write finish on a descriptor that has
 * just been replaced. Failures travel back as text, and Trail hands them to its report callback.
 */
#include "pkg/audit/audit.h"

#include "pkg/base/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace audit {
namespace {

std::string Failure(std::string_view op, const std::string& path, int error) {
  return "audit log " + path + ": " + std::string(op) + ": " + std::strerror(error);
}

std::string UTCTime(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The remainder within the second: 1042 ms since the epoch gives 1 second and 42, printed as
  // ".042Z".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(millis));
  return std::string(buf, n) + frac;
}

std::string_view Cut(std::string_view text) { return text.substr(0, kMaxFieldSize); }

}  // namespace

std::string Line(const Event& event, std::chrono::system_clock::time_point time) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("time").String(UTCTime(time))
      .Key("event").String(Cut(event.event))
      .Key("result").String(Cut(event.result))
      .Key("user").String(Cut(event.user))
      .Key("device_id").String(Cut(event.device_id))
      .Key("key_id").String(Cut(event.key_id))
      .Key("client").String(Cut(event.client));
  // Left out when empty, unlike the fields above, which are written even as empty strings.
  if (!event.family.empty()) w.Key("family").String(Cut(event.family));
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

// One open descriptor of the log and the identity of the file it names.
struct Log::File {
  // Takes ownership of the descriptor; copying is deleted so that it is closed exactly once.
  File(int file_fd, const struct stat& st) : fd(file_fd), dev(st.st_dev), ino(st.st_ino) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const int fd;
  const dev_t dev;
  const ino_t ino;
};

std::expected<std::shared_ptr<const Log::File>, std::string> Log::OpenFile(const std::string& path) {
  // A link at the path could point the lines, written by whoever runs this,
  // at any file: it is refused, not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
  if (fd < 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int error = errno;
    struct stat st;
    // ELOOP can also come from links among the parent directories, so lstat confirms that the last
    // component itself is one.
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected("audit log " + path + ": open: a symbolic link, which is not followed");
    }
    return std::unexpected(Failure("open", path, error));
  }
  struct stat st;
  // Asks the descriptor, not the path, so the identity belongs to the opened file even if the path
  // is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(Failure("stat", path, error));
  }
  return std::make_shared<const File>(fd, st);
}

Log::Log(std::string path, std::shared_ptr<const File> file) : path_(std::move(path)), file_(std::move(file)) {}

Log::~Log() = default;

std::expected<std::unique_ptr<Log>, std::string> Log::Open(std::string path) {
  auto file = OpenFile(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<Log>(new Log(std::move(path), std::move(*file)));
}

std::expected<void, std::string> Log::Reopen() {
  // Opened before the lock is taken; on failure the current file stays in use.
  auto file = OpenFile(path_);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(mu_);
  file_ = std::move(*file);
  return {};
}

// The open file, reopened first when the path now names another file or none.
std::shared_ptr<const Log::File> Log::Current() {
  std::lock_guard lock(mu_);
  struct stat st;
  // A missing path counts as changed too, and OpenFile then creates the file anew.
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != file_->dev || st.st_ino != file_->ino) {
    if (auto file = OpenFile(path_)) file_ = std::move(*file);  // else keep writing to the old one
  }
  return file_;
}

std::expected<void, std::string> Log::Write(const Event& event) {
  const std::string line = Line(event, std::chrono::system_clock::now());
  // This copy keeps the descriptor open through the write, which runs without the lock; O_APPEND
  // places the line at the file's current end.
  const std::shared_ptr<const File> file = Current();
  ssize_t n;
  do {
    n = ::write(file->fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Failure("write", path_, errno));
  // A short write sets no errno, so it is reported as ENOSPC; the rest of the line is not retried.
  if (static_cast<std::size_t>(n) != line.size()) return std::unexpected(Failure("write", path_, ENOSPC));
  return {};
}

Trail::Trail(std::unique_ptr<Log> log, std::function<void(std::string_view)> report)
    : log_(std::move(log)), report_(std::move(report)) {}

void Trail::Record(const Event& event) const {
  if (!log_) return;
  // The caller is not told of a failure; only report_ is, so it must be callable whenever there is
  // a log.
  if (auto written = log_->Write(event); !written) report_(written.error());
}

void Trail::Reopen() const {
  if (!log_) return;
  if (auto reopened = log_->Reopen(); !reopened) report_(reopened.error());
}

}  // namespace audit
