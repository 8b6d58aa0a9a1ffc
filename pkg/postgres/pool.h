// A bounded pool of libpq connections to one database, shared by the threads
// of a server.
//
// A connection is taken with a deadline: when none is free in time, Take
// fails with kUnavailable. A slot's connection is made on first use, with
// connect_timeout so that an unreachable database fails within seconds, and
// with the statement time limit set for the session. Statements are
// prepared on each connection the first time it runs them. A connection
// that is gone (the server restarted or the network dropped it) is found
// when it is taken, or by the statement that fails on it, and is made anew
// on the next use; so the pool recovers after the database restarts,
// without restarting the server.
//
// Every failure that says the database can't be reached now (no connection,
// a connection lost, the statement time limit, the server shutting down or
// out of connections) is kUnavailable; any other failure of a statement is
// kUnreadable, which callers that write turn into kWriteFailed. Error texts
// are libpq's and the server's messages (which never hold the password),
// with control characters escaped. Safe for concurrent use; a Lease is used
// by one thread at a time.
#ifndef LANYARD_PKG_POSTGRES_POOL_H_
#define LANYARD_PKG_POSTGRES_POOL_H_

#include "pkg/base/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct pg_conn;
struct pg_result;

namespace postgres {

using base::Error;
using base::Result;

struct PoolOptions {
  std::string conninfo;  // a postgresql:// URI or libpq key=value text
  std::size_t size = 8;
  std::chrono::milliseconds statement_timeout{10'000};
  std::chrono::milliseconds take_timeout{5'000};  // waiting for a free connection
  std::chrono::seconds connect_timeout{5};        // unless `conninfo` names its own
  // Told one line when the database is found gone, and one when it answers
  // again (both name the masked target); nothing when unset.
  std::function<void(std::string_view)> report = {};
};

// A statement: a name unique in the program, and its SQL with parameters
// $1, $2, ... whose types the SQL states by casts.
struct Statement {
  const char* name;
  const char* sql;
};

// A parameter: text, or bytes for a bytea parameter.
struct Param {
  std::string_view value;
  bool bytes = false;
};
inline Param Text(std::string_view value) { return {value, false}; }
// `value` as SQL reads a number, whatever the locale.
std::string Number(double value);
inline Param Bytes(std::string_view value) { return {value, true}; }

// The rows a statement returned, in text form.
class Rows {
 public:
  explicit Rows(pg_result* result);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int Size() const;
  bool IsNull(int row, int column) const;
  std::string_view Text(int row, int column) const;
  // A bytea column's value as its bytes.
  std::string Bytes(int row, int column) const;
  bool Bool(int row, int column) const { return Text(row, column) == "t"; }
  std::int64_t Int(int row, int column) const;
  double Double(int row, int column) const;

 private:
  pg_result* result_;
};

class Pool;

// A connection taken from a Pool; back to the pool when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Runs a statement, preparing it on this connection first if need be.
  Result<Rows> Exec(const Statement& statement, std::span<const Param> params = {});
  Result<Rows> Exec(const Statement& statement, std::initializer_list<Param> params) {
    return Exec(statement, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs SQL without parameters as it is (BEGIN, COMMIT, schema changes).
  Result<void> Run(const char* sql);

  // Runs statements in a transaction of their own whose commit does not
  // wait for the database's disk (synchronous_commit off), all in one round
  // trip; gives the last one's rows. For short-lived rows whose loss in a
  // crash of the database costs a client one retry: a clean shutdown or
  // restart of the database loses nothing; a crash may lose what was
  // committed in its last moments (three times wal_writer_delay at most,
  // 600 ms by default). Not inside a Transaction. A failure leaves the
  // connection to be made anew.
  struct Call {
    const Statement& statement;
    std::span<const Param> params;
  };
  Result<Rows> ExecLazyCommit(std::initializer_list<Call> calls);

 private:
  friend class Pool;
  struct Slot;
  Lease(Pool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
  Error Failed(pg_result* result);
  // Prepares `statement` on this connection unless it is already.
  Result<void> Prepare(const Statement& statement);

  Pool* pool_;
  Slot* slot_;
};

// A transaction on a lease: BEGIN when made, ROLLBACK when destroyed unless
// Commit ran.
class Transaction {
 public:
  static Result<Transaction> Begin(Lease& lease);
  Transaction(Transaction&& other) noexcept : lease_(other.lease_), open_(other.open_) { other.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> Commit();

 private:
  explicit Transaction(Lease& lease) : lease_(lease) {}
  Lease& lease_;
  bool open_ = true;
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A connection, made or checked first; kUnavailable when none is free
  // within take_timeout or the database can't be reached.
  Result<Lease> Take();

  // The connection settings with the password masked, for error lines.
  const std::string& Target() const { return target_; }

  // Whether the database answered the last time it was asked: false once a
  // connection can't be made or is lost, true again once one is made or a
  // statement runs. Does not wait: while it is false, each call that finds
  // no check under way starts one on a thread of the pool's own (a
  // connection taken and "SELECT 1"), so that a server no request reaches
  // learns that the database is back.
  bool Reachable();

 private:
  friend class Lease;
  Result<void> Connect(Lease::Slot& slot);
  void Return(Lease::Slot* slot);
  void Saw(bool reachable);

  const PoolOptions options_;
  const std::string target_;
  std::vector<std::unique_ptr<Lease::Slot>> slots_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Lease::Slot*> free_;
  std::atomic<bool> reachable_ = true;
  std::atomic<bool> checking_ = false;
  std::mutex check_mu_;
  std::jthread check_;  // joined first when the pool goes: declared last
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_POOL_H_
