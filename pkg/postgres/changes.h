// Tells a server when the records it caches have changed in the database,
// whichever server or tool changed them.
//
// Every statement that writes a device, a key record or a signing key also
// notifies the channel kChangesChannel, in its own transaction, so that the
// notice goes out when the change is committed. Changes listens on that
// channel on a connection of its own, on a thread of its own, and counts an
// epoch up for every notice, for every loss of its connection and every
// return of it. A reader that notes the epoch before it reads the database
// may keep what it read while Current() gives that same epoch: no change has
// been committed since, as far as the database has told, and the connection
// that would have told is up.
//
// A change thus reaches every server's cache in the time the database takes
// to deliver a notice (well under a millisecond on one host). While the
// listening connection is down, Current() answers kNone, so nothing is kept
// and nothing kept is used: a request then reads the database, and fails
// with it. A silent network is noticed by TCP keepalives and a time limit on
// unacknowledged data (a few seconds), and by a ping each `ping` interval.
#ifndef LANYARD_PKG_POSTGRES_CHANGES_H_
#define LANYARD_PKG_POSTGRES_CHANGES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace postgres {

inline constexpr const char* kChangesChannel = "lanyard_records";

// The SQL of a statement that writes cached records (an INSERT, UPDATE or
// DELETE with RETURNING) and announces the write on kChangesChannel in the
// same transaction; its rows are the write's.
#define LANYARD_POSTGRES_ANNOUNCED(write) \
  "WITH w AS (" write ") SELECT w.* FROM w, pg_notify('lanyard_records', '')"

struct ChangesOptions {
  std::string conninfo;  // as Pool's
  std::chrono::seconds connect_timeout{5};
  std::chrono::milliseconds ping{1000};  // how long the connection may stay quiet unchecked
  std::chrono::milliseconds retry{500};  // between attempts to connect again
};

class Changes {
 public:
  // An epoch no cache may keep anything under.
  static constexpr std::uint64_t kNone = 0;

  // Starts listening at once (on the thread); Current() is kNone until the
  // connection listens.
  explicit Changes(ChangesOptions options);
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;
  // Stops the thread, within `ping` or a connection attempt.
  ~Changes();

  // The epoch now, or kNone while not listening.
  std::uint64_t Current() const;

  // A change this process has just committed: moves the epoch at once,
  // before the database's notice of it comes back.
  void Changed();

 private:
  void Listen(std::stop_token stop);

  const ChangesOptions options_;
  std::atomic<std::uint64_t> epoch_ = 1;
  std::atomic<bool> listening_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_CHANGES_H_
