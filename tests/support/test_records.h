// The records of a test server, on whichever backend the test run has: the
// record files in the server's directory, or, when the run goes through
// tests/postgres/postgres.sh exec (LANYARD_STORE set, read as the server
// reads its settings), a schema of the test database of the directory's own,
// so that tests running side by side never see each other's records.
#ifndef LANYARD_TESTS_SUPPORT_TEST_RECORDS_H_
#define LANYARD_TESTS_SUPPORT_TEST_RECORDS_H_

#include "pkg/backend/backend.h"
#include "tests/support/lanyard_process.h"

#include <optional>
#include <string>

namespace testing_support {

// The database of this test run (the connection text of LANYARD_STORE);
// nothing when the run is on the record files.
const std::optional<std::string>& TestDatabase();

// The connection text of `dir`'s own schema in the test database, the
// schema made when missing; empty when the run is on the record files, and
// a text that the server refuses when the schema can't be made.
std::string DatabaseFor(const TempDir& dir);

// The records and signing keys that a server with `settings` works on,
// opened in this process; an error text when they can't be.
base::Result<backend::Backend> OpenRecords(const Settings& settings);

// Deletes the device record of `device` and nothing else, leaving its key
// records behind, as a crash in the middle of a revocation would: no
// operation of the record store does that on purpose.
bool RemoveOnlyTheDeviceRecord(const Settings& settings, const std::string& device);

// The environment for lanyard-admin working on the records of `settings`:
// the current one with LANYARD_STORE replaced by theirs (empty for the
// record files).
Settings AdminStore(const Settings& settings);

// Runs lanyard-admin (`binary`) with `args` on what `settings` name: every
// one of them written to the environment file <dir>/admin.env, which the tool
// reads, and LANYARD_STORE as AdminStore gives it.
Ran RunAdmin(const std::string& binary, const TempDir& dir, const Settings& settings, std::vector<std::string> args);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_TEST_RECORDS_H_
