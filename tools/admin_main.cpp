// lanyard-admin: the administrator's tool for a Lanyard server's state
// directory. See kUsageText below.
#include "pkg/audit/audit.h"
#include "pkg/base/clock.h"
#include "pkg/base/print.h"
#include "tools/admin.h"
#include "tools/admin_devices.h"
#include "tools/admin_keys.h"
#include "tools/admin_store.h"
#include "pkg/settings/load.h"
#include "pkg/backend/backend.h"
#include "pkg/store/memory_record_store.h"
#include "pkg/store/memory_signing_keys.h"
#include "tools/env_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace admin {
namespace {

// Used when neither --env-file nor --no-env-file is given; then the file may be absent without an
// error.
constexpr char kDefaultEnvFile[] = "/etc/lanyard/lanyard.env";

// Who ran the tool, for the audit log: the login of the real user id, or,
// for root, the user sudo ran it for. Taken before privileges are dropped.
std::string InvokingUser(const settings::Environment& environment) {
  const uid_t uid = ::getuid();
  const std::optional<std::string> sudo_user = environment("SUDO_USER");
  // SUDO_USER counts only when the real user is root: anyone else could set the variable and put
  // another name in the audit log.
  if (uid == 0 && sudo_user && !sudo_user->empty()) return *sudo_user;
  const passwd* entry = ::getpwuid(uid);
  // A user id without a passwd entry is still recorded, for example as "uid 1234".
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// What a command works on: the settings, and the records they name.
struct Context {
  // Apart from `user` these are references: main owns what they refer to and declares it before
  // the Context, so that it outlives the command.
  const settings::Settings& settings;
  store::RecordStore& records;
  store::SigningKeys& signing_keys;
  store::SigningKeys& encryption_keys;
  std::string user;  // InvokingUser
};

// The key ring a key command works on: the signing keys, or with
// --encryption the server's encryption keys.
store::SigningKeys& KeysOf(Context& c, const std::map<std::string, std::string>& options) {
  // Only the presence of the option counts; Parse stores a flag with an empty value.
  return options.contains("encryption") ? c.encryption_keys : c.signing_keys;
}

// What a command that opens no records of the settings' own gets.
struct Unopened {
  // Empty in-memory stores, which give the references in Context something to bind to when no
  // backend is opened.
  store::MemoryRecordStore records;
  store::MemorySigningKeys signing_keys;
  store::MemorySigningKeys encryption_keys{store::KeyUse::kEncryption};
};
using Options = std::map<std::string, std::string>;

// Help prints this on standard output with status kOk; Usage prints it on standard error after the
// reason. The texts of single commands are in the table below.
constexpr char kUsageText[] = R"(usage: lanyard-admin [--env-file FILE | --no-env-file] <command> [options]

Manages a Lanyard server's state directory; safe while the server runs.

Commands:
  devices list [--json]    every device: id, creation time, key ids
  devices show ID [--json] one device's record and key records
  devices revoke ID        end the device's refresh tokens and delete its
                           records: its next login is refused
  tokens list --user NAME [--json]
                           the user's live refresh token families
  tokens revoke --user NAME
                           end every refresh token family of the user
  nonces purge             delete the expired nonce records
  key status [--json]      the signing key and, during a rotation, the staged
                           and the previous key
  key rotate [--encryption]
                           stage a new signing (or encryption) key
  key activate [--url URL] [--cacert FILE] [--encryption]
                           make the staged key the signing (encryption) key
  key retire [--encryption]
                           stop keeping the previous key
  store copy SOURCE TARGET [--overwrite]
                           copy the records between the record files and a
                           database (each "files" or a postgresql:// URI)
  help [COMMAND...]        this text, or a command's

Settings (the record paths or LANYARD_STORE, and for key activate the issuer
and listen address) come from the environment, then from the environment file
(default /etc/lanyard/lanyard.env, read when it exists), then the defaults.
Run as root, the tool works as the owner of the state directory (the
directory of PSSO_JWKSFILEPATH), so that what it writes stays the server's;
it refuses (status 4) when that directory is missing or owned by root.
A setting given twice in the file takes its last value, as for the server,
with a warning.
With LANYARD_AUDIT_LOG set, devices revoke and tokens revoke append a line to
that audit log.

Exit status: 0 done; 1 the state directory could not be read or changed;
2 usage; 3 not found (no such device, no staged or previous key); 4 refused
(the message says why); 5 the running server's key set could not be fetched.
)";

// One row of the command table. The rows in Commands() are initialized by position, so the order
// of these fields matters, and a new field belongs at the end with a default value.
struct Command {
  // These have to be the first words of the command line, in this order; flags and options come
  // after them.
  std::vector<std::string> words;        // "key", "status"
  std::vector<std::string> flags;        // "json"
  std::vector<std::string> options;      // "url": takes a value
  const char* help;
  // Gets the options, and the operands by their names.
  std::function<Outcome(Context&, const Options&)> run;
  // Parse fills these in the order listed and stores them in the same map as flags and options, so
  // within one command an operand must not share a name with either. All of them are required.
  std::vector<std::string> operands = {};  // "id"; "source", "target"
  // When false, main opens no backend and the command gets the empty stores of Unopened.
  bool opens_records = true;  // the records the settings name
};

const std::vector<Command>& Commands() {
  // Built once, on the first call, and not changed afterwards, so the pointers that Find returns
  // stay valid for the rest of the run.
  static const std::vector<Command> commands = {
      {{"devices", "list"},
       {"json"},
       {},
       R"(usage: lanyard-admin devices list [--json]

Lists every registered device (PSSO_DEVICEFILEPATH) with its creation time
(UTC) and the key ids of its key records (PSSO_KEYPATH): a table, or a JSON
array of {"device", "created", "key_ids"}. Characters other than printable
ASCII in ids are shown as \xNN in the table.
)",
       [](Context& c, const Options& o) { return DevicesList(c.records, o.contains("json")); }},
      {{"devices", "show"},
       {"json"},
       {},
       R"(usage: lanyard-admin devices show ID [--json]

Shows the device record of ID and its key records: creation times, key ids
and the device's public keys. The device's key exchange key is a secret: only
whether it is set is shown.
)",
       [](Context& c, const Options& o) { return DevicesShow(c.records, o.at("id"), o.contains("json")); },
       {"id"}},
      {{"devices", "revoke"},
       {},
       {},
       R"(usage: lanyard-admin devices revoke ID

Ends every refresh token family of the device ID, then deletes every key
record that names it and its device record, and prints each file deleted.
The device's next login, refresh, key request or key exchange is refused; the
Mac has to register again. Status 3 when there is no such device.

With LANYARD_AUDIT_LOG set, the revocation is appended to that audit log
(event "revocation", who ran the command, the device and its key ids); when
the log cannot be opened nothing is deleted (status 1).
)",
       [](Context& c, const Options& o) -> Outcome {
         const std::string& audit_log = c.settings.admin.audit_log;
         // Without an audit log configured, the revocation runs with a null log and records
         // nothing.
         if (audit_log.empty()) return DevicesRevoke(c.records, o.at("id"));
         // Opened before anything is deleted, so that no revocation goes
         // unrecorded; by now this process runs as the server's user.
         auto log = audit::Log::Open(audit_log);
         if (!log) return Failed(kStorage, "LANYARD_AUDIT_LOG: " + log.error());
         // DevicesRevoke gets a borrowed pointer; `log` keeps the file's object alive until the
         // call has returned.
         return DevicesRevoke(c.records, o.at("id"), log->get(), c.user);
       },
       {"id"}},
      {{"tokens", "list"},
       {"json"},
       {"user"},
       R"(usage: lanyard-admin tokens list --user NAME [--json]

Lists the user's live refresh token families, one a line: the family id, the
device, the client id, when its live token was issued and when that token and
the family end (UTC): a table, or a JSON array of {"family", "device",
"client_id", "issued", "expires", "family_expires"} (Unix seconds). Tokens
are never shown: the server keeps only their digests.
)",
       [](Context& c, const Options& o) -> Outcome {
         // Parse insists on operands but not on options, so a command that cannot do without an
         // option has to check for it itself. Without this check o.at("user") would throw.
         if (!o.contains("user")) return Failed(kUsage, "--user NAME is missing");
         return TokensList(c.records, o.at("user"), o.contains("json"));
       }},
      {{"tokens", "revoke"},
       {},
       {"user"},
       R"(usage: lanyard-admin tokens revoke --user NAME

Ends every refresh token family of the user: the next refresh of each of the
user's Macs is refused, and each logs in with its password again. With
LANYARD_AUDIT_LOG set, appends the event "token_revocation" for the user;
when the log cannot be opened nothing is ended (status 1).
)",
       [](Context& c, const Options& o) -> Outcome {
         if (!o.contains("user")) return Failed(kUsage, "--user NAME is missing");
         const std::string& audit_log = c.settings.admin.audit_log;
         // As for devices revoke, the log is opened first and a failure to open it returns before
         // any family is ended.
         if (audit_log.empty()) return TokensRevoke(c.records, o.at("user"));
         auto log = audit::Log::Open(audit_log);
         if (!log) return Failed(kStorage, "LANYARD_AUDIT_LOG: " + log.error());
         return TokensRevoke(c.records, o.at("user"), log->get());
       }},
      {{"nonces", "purge"},
       {},
       {},
       R"(usage: lanyard-admin nonces purge

Deletes the nonce records (PSSO_NONCEPATH) that have expired and says how
many. The server does the same every minute; live nonces are kept.
)",
       [](Context& c, const Options&) { return NoncesPurge(c.records, base::Now()); }},
      {{"key", "status"},
       {"json"},
       {},
       R"(usage: lanyard-admin key status [--json]

Lists the service signing key, and during a rotation the staged next key and
the previous key: role, key id and record file, one a line, or one JSON
object with the members "signing", "staged" and "previous" ({"kid", "file"}
or null). Says what the rotation's next step is. With LANYARD_ENCRYPTED_PASSWORD
also the server's encryption key: its key id and record, its public key as
PEM and as the JWK the key set publishes, and the staged and previous
encryption keys (JSON: "encryption" {"kid", "file", "pem", "jwk"},
"encryption_staged", "encryption_previous").
)",
       [](Context& c, const Options& o) {
         // A null ring makes KeyStatus leave out the encryption part, so its members appear in the
         // JSON only while encrypted passwords are on.
         return KeyStatus(c.signing_keys, o.contains("json"),
                          c.settings.encrypted_password.on ? &c.encryption_keys : nullptr);
       }},
      {{"key", "rotate"},
       {"encryption"},
       {},
       R"(usage: lanyard-admin key rotate [--encryption]

Makes a new P-256 signing key and stages it in its own record beside the key
record (<PSSO_JWKSFILEPATH>.next). The current key goes on signing. Within 2
seconds the running server's key set publishes both keys; then run
lanyard-admin key activate. Refused while a key is staged already or the
previous key of the last rotation is still kept (retire it first).
  --encryption    stage a new encryption key instead (beside
                  LANYARD_ENCRYPTION_KEY_PATH), for key activate --encryption
)",
       [](Context& c, const Options& o) { return KeyRotate(KeysOf(c, o)); }},
      {{"key", "activate"},
       {"encryption"},
       {"url", "cacert"},
       R"(usage: lanyard-admin key activate [--url URL] [--cacert FILE] [--encryption]

Makes the staged key the signing key; the key that signed until now becomes
the previous key, published until lanyard-admin key retire. Refused (status
4) while the running server does not publish the staged key yet (it reads its
keys every 2 seconds): Macs could not verify what it signs. The server's key set is
fetched from https://<PSSO_ISSUER><PSSO_ENDPOINTJWKS> (http:// unless
USE_HTTPS is "true"), connecting to the listen address PSSO_ADDRESS on this
machine and verifying TLS for the issuer's name against the system's CAs.
  --url URL       fetch the key set from URL instead
  --cacert FILE   trust the CA certificates in FILE instead
  --encryption    make the staged encryption key current at once; the
                  server opens passwords sealed to it and to the previous
                  one, so no key set is asked. Restart the server then, so
                  that its key set publishes the new key
)",
       [](Context& c, const Options& o) -> Outcome {
         // This returns before a key set is located, so --url and --cacert have no effect together
         // with --encryption.
         if (o.contains("encryption")) return ActivateEncryptionKey(c.encryption_keys);
         // An option that was not given reads as an empty string, which LocateKeySet takes as
         // "derive the URL from the settings".
         const auto value = [&o](const char* name) { return o.contains(name) ? o.at(name) : std::string(); };
         const settings::Settings& s = c.settings;
         auto source = LocateKeySet(value("url"), s.issuer, s.listener.address, s.listener.use_tls, s.endpoints.jwks);
         // Reported as a usage error, status 2, because the missing piece can be given on the
         // command line with --url.
         if (!source) return Failed(kUsage, source.error());
         // Set after LocateKeySet so that it applies both to a URL from --url and to one derived
         // from the settings.
         source->tls.cacert = value("cacert");
         return KeyActivate(c.signing_keys, *source);
       }},
      {{"key", "retire"},
       {"encryption"},
       {},
       R"(usage: lanyard-admin key retire [--encryption]

Deletes the previous key's record. The running server stops publishing that
key within 2 seconds; run this once no Mac relies on ID tokens the key signed.
  --encryption    retire the previous encryption key instead: passwords
                  sealed to it are refused from then on
)",
       [](Context& c, const Options& o) { return KeyRetire(KeysOf(c, o)); }},
      {{"store", "copy"},
       {"overwrite"},
       {},
       R"(usage: lanyard-admin store copy SOURCE TARGET [--overwrite]

Copies every device record with its key records, and the signing keys (the
staged and previous ones too), from SOURCE to TARGET, each either "files"
(the record directories and key file that the settings name) or a database
(a postgresql:// URI or libpq key=value text, whose schema is made when
missing). Moves a deployment from the record files to PostgreSQL, or back as
a backup. Nonce records are not copied: each lives five minutes. Refused
(status 4) when TARGET holds records already, unless --overwrite, which
replaces the records of the same ids and keys. Stop the servers, or copy
again afterwards: a change made meanwhile may be missed.
)",
       [](Context& c, const Options& o) {
         // Both ends are named by the operands and the settings are passed along for "files",
         // which is why the row ends with opens_records set to false.
         return StoreCopy(c.settings, o.at("source"), o.at("target"), o.contains("overwrite"));
       },
       {"source", "target"},
       false},
  };
  return commands;
}

// The command whose words begin `args`, and how many words it took.
const Command* Find(const std::vector<std::string>& args) {
  // The first row whose words all match wins. Words left over in `args` are no obstacle: for "key
  // status --json" the row for "key status" is found and Parse deals with the rest.
  for (const Command& command : Commands()) {
    if (args.size() >= command.words.size() &&
        std::equal(command.words.begin(), command.words.end(), args.begin())) {
      return &command;
    }
  }
  return nullptr;
}

Outcome Usage(std::string_view why) { return {kUsage, "", ErrorLine(kUsage, why) + kUsageText}; }

Outcome Help(const std::vector<std::string>& words) {
  if (words.empty()) return {kOk, kUsageText, ""};
  const Command* command = Find(words);
  // Find accepts extra words, so the length is compared too: "help key status now" is an error,
  // not the help of key status. "help key" fails already in Find, as every command has two words.
  if (command == nullptr || command->words.size() != words.size()) return Usage("no such command");
  return {kOk, command->help, ""};
}

// A command line that names a command to run, with its options.
struct Call {
  // Points into the table of Commands() and is not owned.
  const Command* command;
  std::map<std::string, std::string> options;
};

// The command `args` name, or what to print instead: help, or a usage error.
// Needs neither the settings nor the state directory.
std::expected<Call, Outcome> Parse(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(Usage("no command"));
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // The words after "help" choose the text. Help travels as the unexpected value although its
    // status may be kOk: for main that only means there is nothing to run.
    return std::unexpected(Help({args.begin() + 1, args.end()}));
  }
  const Command* command = Find(args);
  if (command == nullptr) return std::unexpected(Usage("no such command"));
  // Holds flags, option values and operands together. For "store copy files URI --overwrite" it
  // ends up with source = "files", target = "URI" and overwrite = "".
  std::map<std::string, std::string> options;
  for (std::size_t i = command->words.size(); i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before operands, so that "devices revoke --help" or "devices revoke -h" prints the
    // help and does not take the word as a device id.
    if (arg == "--help" || arg == "-h") return std::unexpected(Outcome{kOk, command->help, ""});
    if (!arg.starts_with("--")) {
      // The first operand without a value takes the word, so operands fill from left to right,
      // also with flags between them. Once all are filled, a further word falls through to the
      // error below.
      const auto operand = std::ranges::find_if(command->operands, [&](const std::string& name) { return !options.contains(name); });
      if (operand != command->operands.end()) {
        options[*operand] = arg;
        continue;
      }
    }
    // A word without "--" gets the empty name here, which no flag or option has, so it ends as an
    // unexpected argument. The same happens to a bare "--".
    const std::string name = arg.starts_with("--") ? arg.substr(2) : std::string();
    if (std::ranges::find(command->flags, name) != command->flags.end()) {
      // Indexing alone creates the entry with an empty value; the commands test with contains, so
      // giving a flag twice changes nothing.
      options[name];
    } else if (std::ranges::find(command->options, name) != command->options.end() && i + 1 < args.size()) {
      // The next word is taken as the value whatever it looks like, even with leading dashes, and
      // ++i keeps it from being parsed again. A repeated option keeps its last value. An option at
      // the very end has no value and goes to the error branch, as does the form --url=X.
      options[name] = args[++i];
    } else {
      return std::unexpected(
          Outcome{kUsage, "", ErrorLine(kUsage, "unexpected argument \"" + arg + "\"") + command->help});
    }
  }
  // Makes it certain that the commands' o.at("id"), o.at("source") and o.at("target") find a
  // value.
  for (const std::string& operand : command->operands) {
    if (options.contains(operand)) continue;
    const std::string what = operand == "id" ? "the device id" : "the " + operand;
    return std::unexpected(Outcome{kUsage, "", ErrorLine(kUsage, what + " is missing") + command->help});
  }
  return Call{command, std::move(options)};
}

// The settings' variables: the process's environment first, then the
// environment file's assignments (`file`, when given), then nothing, which
// leaves the defaults.
settings::Environment SettingsEnvironment(std::optional<Assignments> file) {
  const settings::Environment process = settings::ProcessEnvironment();
  // Both sources are captured by value because the returned function outlives this call. Lookup is
  // per variable, so one set in the process overrides just that one assignment of the file.
  return [process, file = std::move(file)](std::string_view name) -> std::optional<std::string> {
    if (auto value = process(name)) return value;
    if (!file) return std::nullopt;
    for (const auto& [assigned, value] : *file) {
      if (assigned == name) return value;
    }
    return std::nullopt;
  };
}

// The environment file's assignments, its warnings printed; nothing when it
// is not `required` and does not exist. An error when it can't be read.
std::expected<std::optional<Assignments>, std::string> ReadAssignments(const std::string& path, bool required) {
  struct stat st;
  // Only the default file may be absent. With --env-file the check is skipped, and a wrong path
  // comes back as an error from ReadEnvFile instead of silently leaving the defaults in force.
  if (!required && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto env_file = ReadEnvFile(path);
  if (!env_file) return std::unexpected(env_file.error());
  // Printed at once and without effect on the exit status: the command still runs.
  for (const std::string& warning : env_file->warnings) base::WriteAll(STDERR_FILENO, ErrorLine(kOk, warning));
  return std::move(env_file->assignments);
}

// Run as root, becomes the owner of the state directory (the directory of
// the service key record: the server's user), so that records are written as
// the server writes them and no file is touched that the server itself could
// not touch. Never stays root: says why it cannot drop to that owner.
std::expected<void, std::string> BecomeStateOwner(const settings::Records& records) {
  // Without root's effective user id there is nothing to give up, and the command runs with the
  // rights of whoever started it.
  if (::geteuid() != 0) return {};
  const std::string parent = std::filesystem::path(records.signing_key_file).parent_path();
  // A bare file name has an empty parent path and means the working directory; "/srv/state/key"
  // gives "/srv/state".
  const std::string dir = parent.empty() ? "." : parent;
  const std::string why = "run as root, the tool works as the owner of the state directory " + dir;
  struct stat st;
  // stat follows symbolic links, so if the directory is a link, the owner of its target is the one
  // that counts.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(why + ", which cannot be read: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(why + ", which is no directory");
  // Switching to user 0 would drop nothing, so this is refused before any id is changed.
  if (st.st_uid == 0) {
    return std::unexpected(why + ", which root owns; give it to the server's user, or run the tool as that user");
  }
  const passwd* user = ::getpwuid(st.st_uid);
  // An owner without a passwd entry, such as a bare numeric id, has no primary group to look up;
  // the directory's group is used instead, and it then becomes the only supplementary group as
  // well.
  const gid_t group = user != nullptr ? user->pw_gid : st.st_gid;
  auto failed = [&](const char* call) {
    return std::unexpected(why + ": " + call + ": " + std::strerror(errno));
  };
  // The owner's groups, as the service manager gives them to the server.
  if ((user != nullptr ? ::initgroups(user->pw_name, group) : ::setgroups(1, &group)) != 0) return failed("setgroups");
  // Groups have to be set before the user id: once setuid has succeeded the process may no longer
  // change them and would keep root's.
  if (::setgid(group) != 0) return failed("setgid");
  // Called by root, setuid replaces the real, effective and saved user ids together, which leaves
  // no way back.
  if (::setuid(st.st_uid) != 0) return failed("setuid");
  // Tries to become root again and expects that to fail, then compares the effective ids with the
  // wanted ones. A drop that only seemed to work thus stops the tool before it opens any records.
  if (::setuid(0) == 0 || ::geteuid() != st.st_uid || ::getegid() != group) {
    return std::unexpected(why + ": root's privileges are still held");
  }
  // The owner's home, as for a login of its own: root's is not readable now
  // (libpq looks there for client certificates).
  ::setenv("HOME", user != nullptr ? user->pw_dir : "/", 1);
  return {};
}

}  // namespace
}  // namespace admin

// Runs in a fixed order: parse the command line, read the environment file and the settings, note
// who is calling, drop root, open the records, run the command. Each step that fails prints its
// reason and returns its own exit status, so later steps can rely on the earlier ones.
int main(int argc, char** argv) {
  using namespace admin;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string env_file = kDefaultEnvFile;
  bool env_required = false;
  // The descriptor is a parameter because standard output is redirected before the command runs;
  // the early exits pass STDOUT_FILENO, the last call the saved copy.
  const auto finish = [](const Outcome& outcome, int out) {
    base::WriteAll(out, outcome.out);
    base::WriteAll(STDERR_FILENO, outcome.err);
    return outcome.status;
  };
  // These two are recognized only as the very first argument, and only one of them; further on
  // Parse would see them and reject them.
  if (!args.empty() && args[0] == "--no-env-file") {
    env_file.clear();
    args.erase(args.begin());
  } else if (!args.empty() && args[0] == "--env-file") {
    // An empty path is refused because the empty string already stands for "no file" in env_file.
    if (args.size() < 2 || args[1].empty()) return finish(Usage("--env-file needs a file"), STDOUT_FILENO);
    env_file = args[1];
    env_required = true;
    args.erase(args.begin(), args.begin() + 2);
  }
  // Help and usage errors need neither the settings nor the state directory.
  auto call = Parse(args);
  // Leaves before any file is read, so help works on a machine without settings.
  if (!call) return finish(call.error(), STDOUT_FILENO);
  std::optional<Assignments> assignments;
  if (!env_file.empty()) {
    auto read = ReadAssignments(env_file, env_required);
    if (!read) return finish(Failed(kStorage, read.error()), STDOUT_FILENO);
    assignments = std::move(*read);
  }
  auto loaded = settings::Load(SettingsEnvironment(std::move(assignments)));
  // Settings that do not load count as refused, status 4, unlike an environment file that cannot
  // be read, which gives kStorage.
  if (!loaded) return finish(Failed(kRefused, loaded.error().line), STDOUT_FILENO);
  const settings::Settings& s = *loaded;
  // Taken while the real user id is still the invoker's: the privileges are
  // dropped before anything is written.
  std::string user = InvokingUser(settings::ProcessEnvironment());
  // Comes after the environment file is read, which may therefore be readable by root alone, and
  // before the backend and the audit log are opened, so that files they create belong to the
  // server's user.
  if (auto owner = BecomeStateOwner(s.records); !owner) return finish(Failed(kRefused, owner.error()), STDOUT_FILENO);
  // The store command opens the records it is told; the others, the
  // settings' own.
  Unopened unopened;
  // Declared outside the block so that the opened stores live until the command has finished; it
  // stays empty for a command that opens none.
  backend::Backend opened;
  if (call->command->opens_records) {
    auto open = backend::Open(backend::WhereOf(s));
    if (!open) return finish(Failed(kStorage, open.error().text), STDOUT_FILENO);
    opened = *std::move(open);
  }
  // Each store is chosen on its own: the opened one if the backend has it, else the empty
  // in-memory one.
  Context context{s, opened.records ? *opened.records : unopened.records,
                  opened.signing_keys ? *opened.signing_keys : unopened.signing_keys,
                  opened.encryption_keys ? *opened.encryption_keys : unopened.encryption_keys, std::move(user)};
  // The record store prints its progress lines on standard output, as the
  // server does; here they go to standard error, and standard output carries
  // only the command's result.
  const int out = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // The command runs to its end before finish is entered, so progress lines come out ahead of the
  // result. `out` still refers to the original standard output, which keeps the JSON there free of
  // other text.
  return finish(call->command->run(context, call->options), out);
}
