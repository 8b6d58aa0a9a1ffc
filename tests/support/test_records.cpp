/*
 * Gives a test server's records a place of their own and opens or changes them from the test
 * process. DatabaseFor ties a directory to a random schema by a file inside it, so repeated calls
 * for one directory reach the same records. OpenRecords reads a settings map through the same
 * loader that TestDatabase uses on the process environment.
 */
#include "tests/support/test_records.h"

#include "pkg/settings/load.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace testing_support {
namespace {

// The file in a test's directory that names its schema.
constexpr char kSchemaFile[] = ".database-schema";

// A fresh schema name: no directory name is reused for it, since a
// directory name comes back once its directory is gone.
std::string NewSchemaName() {
  // Lowercase letters and digits let the name stand unquoted in CREATE SCHEMA, since PostgreSQL
  // folds unquoted names to lowercase.
  std::random_device random;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string name = "test_";
  for (int i = 0; i < 16; ++i) name += "0123456789abcdef"[hex(random)];
  return name;
}

// `database` with the schema search path set to `schema` (a name of
// letters, digits and "_" only).
std::string WithSchema(const std::string& database, const std::string& schema) {
  if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
    return database + (database.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  }
  return database + " options='-csearch_path=" + schema + "'";
}

// The returned function refers to `settings`, so it must not outlive them.
settings::Environment EnvironmentOf(const Settings& settings) {
  return [&settings](std::string_view name) -> std::optional<std::string> {
    const auto found = settings.find(std::string(name));
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace

const std::optional<std::string>& TestDatabase() {
  // Evaluated once per process, so later changes to the environment have no effect. Settings that
  // fail to load count as no database.
  static const std::optional<std::string> database = []() -> std::optional<std::string> {
    auto loaded = settings::Load(settings::ProcessEnvironment());
    if (!loaded || loaded->store.database.empty()) return std::nullopt;
    return loaded->store.database;
  }();
  return database;
}

std::string DatabaseFor(const TempDir& dir) {
  if (!TestDatabase()) return "";
  std::string schema = ReadText(dir / kSchemaFile);
  if (schema.empty()) {
    schema = NewSchemaName();
    postgres::Pool pool(postgres::PoolOptions{.conninfo = *TestDatabase(), .size = 1});
    auto lease = pool.Take();
    if (!lease || !lease->Run(("CREATE SCHEMA " + schema).c_str())) return "(schema not made)";
    // Written after the schema exists, so a failed creation leaves no name behind and the next
    // call tries a fresh one.
    std::ofstream(dir / kSchemaFile) << schema;
  }
  return WithSchema(*TestDatabase(), schema);
}

base::Result<backend::Backend> OpenRecords(const Settings& settings) {
  auto loaded = settings::Load(EnvironmentOf(settings));
  if (!loaded) return std::unexpected(base::Error{base::Error::kRefused, loaded.error().line});
  return backend::Open(backend::WhereOf(*loaded));
}

bool RemoveOnlyTheDeviceRecord(const Settings& settings, const std::string& device) {
  auto records = OpenRecords(settings);
  if (!records) return false;
  // Without a pool the records are files.
  if (!records->pool) {
    return std::filesystem::remove(settings.at("PSSO_DEVICEFILEPATH") + "/" + device + ".json");
  }
  auto lease = records->pool->Take();
  static constexpr postgres::Statement kDelete{"test_delete_device", "DELETE FROM devices WHERE id = $1::bytea"};
  auto deleted = lease ? lease->Exec(kDelete, {postgres::Bytes(device)}) : std::unexpected(lease.error());
  return deleted.has_value();
}

Settings AdminStore(const Settings& settings) {
  const auto store = settings.find("LANYARD_STORE");
  return {{"LANYARD_STORE", store == settings.end() ? "" : store->second}};
}

Ran RunAdmin(const std::string& binary, const TempDir& dir, const Settings& settings, std::vector<std::string> args) {
  std::ofstream env(dir / "admin.env");
  for (const auto& [name, value] : settings) env << name << "='" << value << "'\n";
  // Closing flushes the buffered lines before the tool reads the file.
  env.close();
  if (!GiveToNobody(dir.path())) return {};
  // The tool's own arguments come last: {"x"} becomes binary, "--env-file", the file, "x".
  args.insert(args.begin(), {binary, "--env-file", dir / "admin.env"});
  return RunToEnd(args, "", std::chrono::seconds(60), AdminStore(settings));
}

}  // namespace testing_support
