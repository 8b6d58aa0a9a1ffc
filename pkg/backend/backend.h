// The record store and signing keys that the settings choose: the record
// files (the default), or a PostgreSQL database that several servers share,
// its schema brought up to date first. The server and lanyard-admin open
// their records here.
#ifndef LANYARD_PKG_BACKEND_BACKEND_H_
#define LANYARD_PKG_BACKEND_BACKEND_H_

#include "pkg/base/error.h"
#include "pkg/postgres/changes.h"
#include "pkg/postgres/pool.h"
#include "pkg/settings/settings.h"
#include "pkg/store/record_store.h"
#include "pkg/store/signing_keys.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace backend {

// What Open made. The pool and the listener for changes, when there are
// any, outlive the two that use them.
struct Backend {
  std::unique_ptr<postgres::Pool> pool;
  std::unique_ptr<postgres::Changes> changes;
  std::unique_ptr<store::RecordStore> records;
  std::unique_ptr<store::SigningKeys> signing_keys;
  // The server's encryption keys, over records of their own; nothing is
  // read or made until they are asked for.
  std::unique_ptr<store::SigningKeys> encryption_keys;
};

// Where the records are: "files" for the record files that `files` names,
// or a database (a postgresql:// URI or libpq key=value text).
struct Where {
  std::string database;  // empty: the record files
  settings::Records files;
  std::size_t connections = 8;
  store::NonceBudget budget;
  // Told when the database goes and comes back (see postgres::PoolOptions).
  std::function<void(std::string_view)> report;
  // For a long-lived server: keep the records that every token request
  // reads in memory while the database says that none has changed (see
  // postgres::Changes). A tool's short run reads the database each time.
  bool keep_records = false;
};

// The records of `where`, the settings' own when taken from them.
Where WhereOf(const settings::Settings& s);

// Where the record files keep refresh tokens: the directory "refresh"
// beside the device records' (/var/psso/refresh by default).
std::string RefreshDirectory(const std::string& devices);

// Opens the records. For a database: connects and migrates the schema;
// kUnavailable when it can't be reached (or refuses the credentials), kRefused
// when its schema is newer than this program's. Error texts are the pool's
// (see postgres::Pool): they never hold the password.
base::Result<Backend> Open(const Where& where);

}  // namespace backend

#endif  // LANYARD_PKG_BACKEND_BACKEND_H_
