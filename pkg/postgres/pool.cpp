/*
 * Lends out a fixed number of database connections and runs statements on them. Pool::Take hands a
 * slot to a Lease, connecting it first if it has no live connection; the Lease prepares each
 * statement once per connection and runs it, and its destructor gives the slot back through
 * Pool::Return, which closes a connection that can't be reused. Results come back as Rows, which
 * own libpq's result and parse its text form. What statements and connection attempts meet is
 * passed to Saw, whose flag Reachable answers from. The pool must outlive its leases, as each
 * holds a pointer into it.
 */
#include "pkg/postgres/pool.h"

#include "pkg/base/print.h"
#include "pkg/postgres/conninfo.h"

#include <libpq-fe.h>

#include <charconv>
#include <unordered_set>
#include <utility>

namespace postgres {

// One place in the pool, which outlives the connections made in it. A null `conn` means that the
// next Take connects; `broken` makes Return close the connection.
struct Lease::Slot {
  PGconn* conn = nullptr;
  std::unordered_set<std::string> prepared;
  bool broken = false;

  void Close() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    // Prepared statements belong to the server's session, so the names go with the connection;
    // kept, they would make Prepare skip statements that a new connection lacks.
    prepared.clear();
    broken = false;
  }
};

namespace {

// libpq's last message on `conn`, one line, control characters escaped.
std::string MessageOf(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return base::EscapeControls(text);
}

// Whether the server's SQLSTATE says the database can't serve now: a
// connection exception (08), out of resources (53), the statement time limit
// or a cancel (57014), the server shutting down (57P01-57P03).
bool Unavailable(std::string_view state) {
  return state.starts_with("08") || state.starts_with("53") || state == "57014" || state.starts_with("57P");
}

// Installed by Connect in place of libpq's default processor, which prints the server's notices to
// stderr.
void Quiet(void*, const char*) {}

}  // namespace

// Gives the shortest text that reads back as the same double, with a point whatever the locale:
// 0.5 gives "0.5". Such text is at most a few dozen characters, so the buffer can't run out.
std::string Number(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// ---- Rows

Rows::Rows(pg_result* result) : result_(result) {}
// The source is left with null, so that the result is cleared once only.
Rows::Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (result_) PQclear(result_);
}

int Rows::Size() const { return result_ ? PQntuples(result_) : 0; }

bool Rows::IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

// The view points into the result and is valid only as long as these Rows. A NULL reads as empty
// text; IsNull tells the two apart.
std::string_view Rows::Text(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::string Rows::Bytes(int row, int column) const {
  // bytea in text form is "\x" and two hex digits a byte.
  std::string_view hex = Text(row, column);
  if (!hex.starts_with("\\x")) return std::string(hex);
  hex.remove_prefix(2);
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Setting bit 0x20 turns an upper-case letter into its lower-case one, so both cases work. For
  // "4a" the digits are 4 and 10, and 4 << 4 | 10 gives the byte 74, 'J'.
  const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  }
  return bytes;
}

std::int64_t Rows::Int(int row, int column) const {
  const std::string_view text = Text(row, column);
  // from_chars leaves the value alone when it fails, so a NULL, text that is no number or one out
  // of range reads as 0.
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double Rows::Double(int row, int column) const {
  const std::string_view text = Text(row, column);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// ---- Lease

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::exchange(other.slot_, nullptr)) {}

// A lease that was moved from has no slot, so each slot goes back once.
Lease::~Lease() {
  if (slot_) pool_->Return(slot_);
}

Error Lease::Failed(pg_result* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // With no result at all, the connection holds the only message there is.
  std::string text = MessageOf(result ? PQresultErrorMessage(result) : PQerrorMessage(slot_->conn));
  if (text.empty()) text = MessageOf(PQerrorMessage(slot_->conn));
  if (result) PQclear(result);
  const bool gone = PQstatus(slot_->conn) == CONNECTION_BAD;
  if (gone || (state && std::string_view(state).starts_with("57P"))) slot_->broken = true;
  if (slot_->broken) pool_->Saw(false);
  const bool unavailable = gone || (state && Unavailable(state));
  return Error{unavailable ? Error::kUnavailable : Error::kUnreadable, "database: " + text};
}

namespace {

// A statement's parameters as libpq takes them.
struct Values {
  explicit Values(std::span<const Param> params) {
    // The reserve matters: `values` points into these strings, and a vector that grew would move
    // them, which changes the address of a short string's characters.
    texts.reserve(params.size());
    for (const Param& param : params) {
      // Text parameters go as C strings: each is copied to end in a NUL.
      values.push_back(param.bytes ? param.value.data() : texts.emplace_back(param.value).c_str());
      // libpq takes a null pointer for SQL NULL, and an empty binary value may have null data; it
      // has to go as an empty value instead.
      if (values.back() == nullptr) values.back() = "";
      lengths.push_back(static_cast<int>(param.value.size()));
      formats.push_back(param.bytes ? 1 : 0);
    }
  }
  int Size() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
};

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

}  // namespace

Result<void> Lease::Prepare(const Statement& statement) {
  // The name alone identifies a statement on a connection: two statements sharing a name would
  // both run the SQL prepared first.
  if (slot_->prepared.contains(statement.name)) return {};
  PGresult* made = PQprepare(slot_->conn, statement.name, statement.sql, 0, nullptr);
  if (!made || PQresultStatus(made) != PGRES_COMMAND_OK) return std::unexpected(Failed(made));
  PQclear(made);
  // Noted only after the server accepted it, so a statement that failed to prepare is tried again
  // at its next use.
  slot_->prepared.insert(statement.name);
  return {};
}

Result<Rows> Lease::Exec(const Statement& statement, std::span<const Param> params) {
  if (auto prepared = Prepare(statement); !prepared) return std::unexpected(std::move(prepared.error()));
  const Values values(params);
  // The final 0 asks for results in text form, which the readers in Rows parse.
  PGresult* result = PQexecPrepared(slot_->conn, statement.name, values.Size(), values.values.data(),
                                    values.lengths.data(), values.formats.data(), 0);
  // Failed takes over the result here; on success the Rows returned below own it.
  if (!Succeeded(result)) return std::unexpected(Failed(result));
  pool_->Saw(true);
  return Rows(result);
}

Result<Rows> Lease::ExecLazyCommit(std::initializer_list<Call> calls) {
  // Statements sent together up to a sync run in one transaction of their
  // own, committed at the sync; the setting holds until that commit.
  static constexpr Statement kCommitLazily{"commit_lazily",
                                           "SELECT set_config('synchronous_commit', 'off', true)"};
  // Everything is prepared before the pipeline starts, since PQprepare waits for its answer and
  // libpq refuses such calls in pipeline mode. After the first use on a connection this costs no
  // round trip.
  if (auto prepared = Prepare(kCommitLazily); !prepared) return std::unexpected(std::move(prepared.error()));
  for (const Call& call : calls) {
    if (auto prepared = Prepare(call.statement); !prepared) return std::unexpected(std::move(prepared.error()));
  }
  PGconn* conn = slot_->conn;
  bool sent = PQenterPipelineMode(conn) == 1 &&
              PQsendQueryPrepared(conn, kCommitLazily.name, 0, nullptr, nullptr, nullptr, 0) == 1;
  for (const Call& call : calls) {
    // These may go at the end of each turn: libpq copies the parameters into its output buffer
    // before the send returns.
    const Values values(call.params);
    sent = sent && PQsendQueryPrepared(conn, call.statement.name, values.Size(), values.values.data(),
                                       values.lengths.data(), values.formats.data(), 0) == 1;
  }
  sent = sent && PQpipelineSync(conn) == 1;
  // The answers, each ended by a null result, then the sync's: the rows are
  // the last call's, the first failure the one reported.
  const std::size_t answers = calls.size() + 1, last = calls.size();
  PGresult* rows = nullptr;
  PGresult* failure = nullptr;
  for (std::size_t answer = 0; sent && answer < answers && PQstatus(conn) == CONNECTION_OK; ++answer) {
    while (PGresult* result = PQgetResult(conn)) {
      // After a failure the server skips the rest up to the sync, and libpq reports those as
      // aborted, which is no success either. Keeping only the first failure keeps the one that
      // says why.
      if (!Succeeded(result) && failure == nullptr) {
        failure = result;
      } else if (answer == last && rows == nullptr && Succeeded(result)) {
        rows = result;
      } else {
        PQclear(result);
      }
    }
  }
  bool synced = false;
  if (sent && PQstatus(conn) == CONNECTION_OK) {
    // The commit happens at the sync, so the rows are given out only once its answer is here;
    // without it the caller can't be told that the write was committed.
    PGresult* sync = PQgetResult(conn);
    synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync) PQclear(sync);
  }
  if (synced && failure == nullptr && rows != nullptr && PQexitPipelineMode(conn) == 1) {
    pool_->Saw(true);
    return Rows(rows);
  }
  if (rows) PQclear(rows);
  // `failure` is null when sending, the connection or the sync went wrong; Failed then reads the
  // connection's message. It must run before `broken` is set, because it reports the database gone
  // for a slot already marked broken.
  Error error = Failed(failure);
  slot_->broken = true;  // whatever the pipeline left on it
  return std::unexpected(std::move(error));
}

Result<void> Lease::Run(const char* sql) {
  PGresult* result = PQexec(slot_->conn, sql);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(Failed(result));
  PQclear(result);
  return {};
}

// ---- Transaction

Result<Transaction> Transaction::Begin(Lease& lease) {
  if (auto begun = lease.Run("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(lease);
}

Transaction::~Transaction() {
  // The outcome can be ignored: if the rollback fails and leaves the transaction open, Return sees
  // that the connection isn't idle and closes it.
  if (open_) (void)lease_.Run("ROLLBACK");
}

Result<void> Transaction::Commit() {
  // Cleared first, so that the destructor sends no ROLLBACK after a COMMIT, whether or not that
  // succeeded.
  open_ = false;
  return lease_.Run("COMMIT");
}

// ---- Pool

Pool::Pool(PoolOptions options) : options_(std::move(options)), target_(MaskedConninfo(options_.conninfo)) {
  // At least one slot, as with none each Take would wait out its whole time limit and fail. No
  // connection is made here; the first Take of a slot does that.
  const std::size_t size = options_.size ? options_.size : 1;
  for (std::size_t i = 0; i < size; ++i) {
    slots_.push_back(std::make_unique<Lease::Slot>());
    free_.push_back(slots_.back().get());
  }
}

Pool::~Pool() {
  {
    const std::lock_guard lock(check_mu_);
    // The check's thread uses a lease of this pool, so it has to end before the slots are closed.
    if (check_.joinable()) check_.join();
  }
  for (auto& slot : slots_) slot->Close();
}

Result<void> Pool::Connect(Lease::Slot& slot) {
  slot.Close();
  const std::string timeout = std::to_string(options_.connect_timeout.count());
  // The settings given come after connect_timeout, so that one they name wins.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "lanyard", options_.conninfo.c_str(), nullptr};
  // The 1 makes libpq expand the value of dbname as a whole connection string or URI. The call
  // blocks until connected or failed.
  slot.conn = PQconnectdbParams(keys, values, 1);
  if (!slot.conn) return std::unexpected(Error{Error::kUnavailable, "database: out of memory"});
  PQsetNoticeProcessor(slot.conn, Quiet, nullptr);
  if (PQstatus(slot.conn) != CONNECTION_OK) {
    // The message is copied before Close frees the connection that holds it. `target_` has the
    // secrets masked, so it can stand in an error.
    Error error{Error::kUnavailable, "database " + target_ + ": " + MessageOf(PQerrorMessage(slot.conn))};
    slot.Close();
    Saw(false);
    return std::unexpected(std::move(error));
  }
  // bytea in hex, whatever the database's default: Rows::Bytes reads that.
  const std::string set = "SET statement_timeout = " + std::to_string(options_.statement_timeout.count()) +
                          "; SET bytea_output = 'hex'";
  // PQexec runs both SETs and stops at the first that fails, returning the last result, so one
  // check covers the two.
  PGresult* result = PQexec(slot.conn, set.c_str());
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  std::string text = MessageOf(result ? PQresultErrorMessage(result) : PQerrorMessage(slot.conn));
  if (result) PQclear(result);
  if (!ok) {
    slot.Close();
    return std::unexpected(Error{Error::kUnavailable, "database " + target_ + ": " + text});
  }
  return {};
}

Result<Lease> Pool::Take() {
  Lease::Slot* slot = nullptr;
  {
    std::unique_lock lock(mu_);
    if (!returned_.wait_for(lock, options_.take_timeout, [this] { return !free_.empty(); })) {
      return std::unexpected(Error{Error::kUnavailable, "database: no connection free within " +
                                                            std::to_string(options_.take_timeout.count()) + " ms"});
    }
    // The slot returned last is taken first, so a light load keeps to few connections.
    slot = free_.back();
    free_.pop_back();
  }
  // Made before anything below can fail, so that an early return gives the slot back. The lock is
  // already released: a slow connection attempt holds up no other Take.
  Lease lease(this, slot);
  // A connection the server has closed meanwhile (it restarted) shows here:
  // reading what is waiting on it finds the end.
  if (slot->conn && (!PQconsumeInput(slot->conn) || PQstatus(slot->conn) != CONNECTION_OK)) slot->Close();
  if (!slot->conn) {
    if (auto made = Connect(*slot); !made) return std::unexpected(std::move(made.error()));
  }
  return lease;
}

void Pool::Saw(bool reachable) {
  // The exchange lets one thread alone see each change, so a loss noticed by many requests at once
  // is reported once. The report runs on that thread.
  if (reachable_.exchange(reachable, std::memory_order_relaxed) == reachable || !options_.report) return;
  options_.report(reachable ? "Database is back: " + target_ : "Database is gone: " + target_);
}

bool Pool::Reachable() {
  if (reachable_.load(std::memory_order_relaxed)) return true;
  // One check runs at a time; callers meanwhile get false without waiting for the database.
  if (!checking_.exchange(true)) {
    const std::lock_guard lock(check_mu_);
    // The last check has ended (checking_ was false): joining is at once.
    if (check_.joinable()) check_.join();
    check_ = std::jthread([this] {
      // The result isn't needed: a successful Exec calls Saw(true), and a later Reachable then
      // answers true. The lease ends with this statement, before the check is marked done.
      if (auto lease = Take()) (void)lease->Exec(Statement{"reachable", "SELECT 1"});
      checking_ = false;
    });
  }
  return false;
}

void Pool::Return(Lease::Slot* slot) {
  // A connection left inside a transaction, or found gone, is not reused.
  if (slot->conn && (slot->broken || PQtransactionStatus(slot->conn) != PQTRANS_IDLE)) slot->Close();
  {
    const std::lock_guard lock(mu_);
    // A slot whose connection was closed goes back too, so the pool keeps its size and the next
    // Take of it connects anew.
    free_.push_back(slot);
  }
  returned_.notify_one();
}

}  // namespace postgres
