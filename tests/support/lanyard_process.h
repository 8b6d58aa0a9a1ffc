// The shipped server binary, started as a child process with a state
// directory of its own, a loopback port of its own choosing and an
// environment of the test's choosing; and the other processes the process
// and end-to-end tests run.
#ifndef LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_
#define LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_

#include "tests/support/child_process.h"

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// The server's whole environment: a name that is missing is unset.
using Settings = std::map<std::string, std::string>;

// The local time zone given to the server: three hours east of UTC, so that a
// stamp in UTC can't pass for a local one.
inline constexpr char kServerTimeZone[] = "LYT-3";
inline constexpr std::time_t kServerUTCOffset = 3 * 3600;

class Lanyard {
 public:
  // Plain HTTP on 127.0.0.1:port (port 0: one the system picks), an issuer,
  // every record path and the TLS file paths inside `dir`, the time zone
  // above, and no check of the requests' nonces; in a test run on the
  // database, LANYARD_STORE naming `dir`'s own schema there
  // (tests/support/test_records.h).
  static Settings DefaultSettings(const TempDir& dir, int port = 0);

  // Starts the server, through `launcher` when given (a command and its
  // arguments that becomes the server, such as prlimit); its output goes to
  // <dir>/<name>.stdout and .stderr, and it reports the port it bound in
  // <dir>/<name>.port (LANYARD_PORT_FILE, unless `settings` names another file).
  Lanyard(const TempDir& dir, const Settings& settings, const std::string& name = "lanyard",
          const std::vector<std::string>& launcher = {});

  // Waits until the server has logged its start and reported the port it
  // listens on. False when it ended or took longer than ten seconds.
  bool WaitServing();

  // The wait status once the process ended within ten seconds.
  std::optional<int> WaitExit();

  // Sends SIGINT; the wait status once the process ended within ten seconds.
  std::optional<int> Stop();

  ChildProcess& process() { return *process_; }
  // The port the server reported; 0 until WaitServing has succeeded.
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Stdout() const { return ReadText(stdout_path_); }
  std::string Stderr() const { return ReadText(stderr_path_); }
  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  int port_ = 0;
  std::string port_path_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::unique_ptr<ChildProcess> process_;
};

// The port that the server's admin listener (LANYARD_ADMIN_ADDRESS on
// 127.0.0.1) logged it listens on; nothing when it did not within ten seconds.
std::optional<int> AdminPort(const Lanyard& server);

// What a command run to its end left.
struct Ran {
  int status = -1;  // exit status; -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// Runs `argv` in the current environment, the variables of `replacing` set
// to their values there, with `input` on its standard input, and waits up to
// `timeout` for it (then kills it).
Ran RunToEnd(const std::vector<std::string>& argv, const std::string& input = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(60), const Settings& replacing = {});

// Points the server at the test directory that tests/ldap/slapd.sh runs in
// `directory_dir`: LANYARD_LDAP_URI from its uri file, and its CA, client
// certificate and key as LDAPTLS_CACERT, LDAPTLS_CERT and LDAPTLS_KEY.
void UseTestDirectory(Settings& settings, const std::string& directory_dir);

// The one user tests/ldap/slapd.sh puts in the test directory.
inline constexpr char kDirectoryUser[] = "uid=alice,dc=lanyard,dc=test";
inline constexpr char kDirectoryPassword[] = "alice-correct-horse";

// Stops the test directory's slapd (SIGSTOP, by the process id in its
// slapd.pid) until destroyed or resumed (SIGCONT), so that its clients wait.
class PausedDirectory {
 public:
  explicit PausedDirectory(const std::string& directory_dir);
  ~PausedDirectory() { Resume(); }
  PausedDirectory(const PausedDirectory&) = delete;
  PausedDirectory& operator=(const PausedDirectory&) = delete;
  bool paused() const { return pid_ > 0; }
  void Resume();

 private:
  pid_t pid_ = -1;
};

// The process ids of the running `command` children of `parent` (by the name
// in /proc/<pid>/stat).
std::vector<pid_t> Children(pid_t parent, const std::string& command);

// The lines of `text`, each without its line feed; a last line without one
// is kept.
std::vector<std::string> Lines(const std::string& text);

// How often `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle);

// The texts of the logger lines in `text` with their stamps removed. Each line
// must begin with the server's local date and time, "YYYY/MM/DD HH:MM:SS ",
// between `from` and `to`; a line that doesn't fails the test.
std::vector<std::string> LoggerTexts(const std::string& text, std::time_t from, std::time_t to);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_
