// The audit log: one JSON object per line for each login, key request, key
// exchange, registration and revocation, appended to a file that the admin
// names. A line holds the time, what happened and to whom; never a password,
// an authorization code or a token.
//
// Each line goes out with a single write(2) on a descriptor opened with
// O_APPEND, so lines from many threads, and from other processes appending to
// the same file, never interleave or overwrite each other. When the file is
// rotated (moved away or removed), the next line reopens the path; Reopen
// does the same at once (the server calls it on SIGHUP).
#ifndef LANYARD_PKG_AUDIT_AUDIT_H_
#define LANYARD_PKG_AUDIT_AUDIT_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace audit {

// What happened. Texts from outside are fine here: each is cut to
// kMaxFieldSize bytes and escaped as JSON. Leave unknown fields empty.
struct Event {
  std::string_view event{};      // "login", "refresh", "key_request", "key_exchange", "registration",
                                 // "revocation", "token_revocation"
  std::string_view result{};     // "ok", or why not: "wrong_password", "unknown_key", "unauthorized",
                                 // "bad_request", "bad_nonce", "forbidden", "error"; a refresh's own:
                                 // "unknown", "spent", "revoked", "expired", "other_device", "other_client"
  std::string_view user{};       // the user name the request was for, once it is verified
  std::string_view device_id{};  // the device record's name
  std::string_view key_id{};     // the key id the request named; key ids separated by blanks where several
  std::string_view client{};     // the peer's "host:port"; empty for a local tool
  std::string_view family{};     // a refresh token family; written only when set
};

inline constexpr std::size_t kMaxFieldSize = 256;

// The event's line, with its line feed:
// {"time":"2026-12-17T04:24:36.123Z","event":"login","result":"ok","user":"jdoe",
//  "device_id":"...","key_id":"...","client":"192.0.2.7:50112"}
// All members are always present, in this order, but "family", which
// follows "client" only when set; the time is UTC.
std::string Line(const Event& event, std::chrono::system_clock::time_point time);

class Log {
 public:
  // Opens `path` for appending, creating it with mode 0640 when missing. A
  // symbolic link at `path` is refused, also when the path is reopened.
  static std::expected<std::unique_ptr<Log>, std::string> Open(std::string path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends the event's line, stamped with the current time. Reopens the path
  // first when the file there is no longer the one open. Fails with a text
  // naming the path and the reason; a failed line is lost, not retried.
  std::expected<void, std::string> Write(const Event& event);

  // Closes the file and opens the path again.
  std::expected<void, std::string> Reopen();

 private:
  struct File;
  static std::expected<std::shared_ptr<const File>, std::string> OpenFile(const std::string& path);
  explicit Log(std::string path, std::shared_ptr<const File> file);
  std::shared_ptr<const File> Current();

  const std::string path_;
  std::mutex mu_;
  std::shared_ptr<const File> file_;  // guarded by mu_
};

// Where the server records events: an audit log, or nowhere. Recording
// nowhere costs nothing, so a server without an audit log pays nothing for
// the calls. Safe for concurrent use.
class Trail {
 public:
  Trail() = default;  // records nowhere
  // Records to `log`; `report` receives the text of every failure to write.
  Trail(std::unique_ptr<Log> log, std::function<void(std::string_view)> report);

  void Record(const Event& event) const;
  // Log::Reopen, when there is a log.
  void Reopen() const;

 private:
  std::unique_ptr<Log> log_;
  std::function<void(std::string_view)> report_;
};

}  // namespace audit

#endif  // LANYARD_PKG_AUDIT_AUDIT_H_
