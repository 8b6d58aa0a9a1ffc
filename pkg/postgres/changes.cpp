#include "pkg/postgres/changes.h"

#include "pkg/base/thread.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace postgres {
namespace {

void Quiet(void*, const char*) {}

// A connection that says when the network has gone quiet: keepalives after
// two idle seconds, and data unacknowledged for five seconds ends it.
PGconn* Connect(const ChangesOptions& options) {
  const std::string timeout = std::to_string(options.connect_timeout.count());
  // The settings given come last, so that one they name wins.
  const char* keys[] = {"connect_timeout",    "application_name", "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname",
                        nullptr};
  const char* values[] = {timeout.c_str(), "lanyard changes", "1",   "2", "1", "3", "5000", options.conninfo.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn) PQsetNoticeProcessor(conn, Quiet, nullptr);
  return conn;
}

bool Run(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (result) PQclear(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Changes::Changes(ChangesOptions options) : options_(std::move(options)) {
  thread_ = base::StartQuietThread([this](std::stop_token stop) { Listen(stop); });
}

Changes::~Changes() = default;

std::uint64_t Changes::Current() const {
  if (!listening_.load(std::memory_order_acquire)) return kNone;
  return epoch_.load(std::memory_order_acquire);
}

void Changes::Changed() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

void Changes::Listen(std::stop_token stop) {
  // Woken by a stop request, so that the server's shutdown does not wait for
  // the next ping. Closed after the callback that writes to it has gone.
  struct Wake {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  } const wake;
  std::stop_callback woken(stop, [&wake] {
    const std::uint64_t one = 1;
    if (wake.fd >= 0) (void)!::write(wake.fd, &one, sizeof one);
  });
  enum class Woke { kStop, kQuiet, kInput };
  // Waits up to `timeout` for input on `fd` (none when negative).
  const auto wait = [&](int fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{wake.fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (stop.stop_requested()) return Woke::kStop;
    return ready > 0 ? Woke::kInput : Woke::kQuiet;
  };
  const std::string listen = std::string("LISTEN ") + kChangesChannel;
  while (!stop.stop_requested()) {
    PGconn* conn = Connect(options_);
    if (conn && PQstatus(conn) == CONNECTION_OK && Run(conn, listen)) {
      // What was kept before went unwatched while the connection was down.
      epoch_.fetch_add(1, std::memory_order_acq_rel);
      listening_.store(true, std::memory_order_release);
      for (Woke woke; (woke = wait(PQsocket(conn), options_.ping)) != Woke::kStop;) {
        // Quiet for a whole interval: ask, so that a connection gone silent
        // shows.
        const bool up = woke == Woke::kInput ? PQconsumeInput(conn) == 1 : Run(conn, "SELECT 1");
        if (!up || PQstatus(conn) != CONNECTION_OK) break;
        bool noticed = false;
        while (PGnotify* notice = PQnotifies(conn)) {
          PQfreemem(notice);
          noticed = true;
        }
        if (noticed) epoch_.fetch_add(1, std::memory_order_acq_rel);
      }
      listening_.store(false, std::memory_order_release);
      epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (conn) PQfinish(conn);
    if (!stop.stop_requested()) (void)wait(-1, options_.retry);
  }
}

}  // namespace postgres
