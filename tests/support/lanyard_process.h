// The shipped server binary, started as a child process with a state
// directory of its own, a free loopback port and an environment of the test's
// choosing.
#ifndef LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_
#define LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_

#include "tests/support/child_process.h"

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
  // Plain HTTP on 127.0.0.1:port, an issuer, every record path and the TLS
  // file paths inside `dir`, and the time zone above.
  static Settings DefaultSettings(const TempDir& dir, int port);

  // Starts the server, through `launcher` when given (a command and its
  // arguments that becomes the server, such as prlimit); its output goes to
  // <dir>/<name>.stdout and .stderr.
  Lanyard(const TempDir& dir, const Settings& settings, const std::string& name = "lanyard",
          const std::vector<std::string>& launcher = {});

  // Waits until the server has logged its start and listens on its port.
  // False when it ended or took longer than ten seconds.
  bool WaitServing();

  // The wait status once the process ended within ten seconds.
  std::optional<int> WaitExit();

  ChildProcess& process() { return *process_; }
  int port() const { return port_; }
  std::string Stdout() const { return ReadText(stdout_path_); }
  std::string Stderr() const { return ReadText(stderr_path_); }
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  int port_ = 0;
  std::string stdout_path_;
  std::string stderr_path_;
  std::unique_ptr<ChildProcess> process_;
};

// The lines of `text`, each without its line feed; a last line without one
// is kept.
std::vector<std::string> Lines(const std::string& text);

// The texts of the logger lines in `text` with their stamps removed. Each line
// must begin with the server's local date and time, "YYYY/MM/DD HH:MM:SS ",
// between `from` and `to`; a line that doesn't fails the test.
std::vector<std::string> LoggerTexts(const std::string& text, std::time_t from, std::time_t to);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_LANYARD_PROCESS_H_
