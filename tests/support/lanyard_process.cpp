/*
 * Runs the server binary with a given environment and follows it through the files it writes. The
 * Lanyard constructor only starts the process, so WaitServing must succeed before port() and
 * base_url() are of use; Stop and WaitExit then work through the same ChildProcess. RunToEnd
 * starts a command, waits for it and reads its output in one call. The other helpers pause the
 * directory's process, look for children in /proc and take logs apart.
 */
#include "tests/support/lanyard_process.h"

#include "tests/support/oidc_provider.h"
#include "tests/support/test_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The port in a complete port file ("<port>\n"), or 0.
int ReportedPort(const std::string& path) {
  const std::string text = ReadText(path);
  int port = 0;
  // The file may be read while it is being written: without this check the "80" of an unfinished
  // "8080\n" would pass for the port.
  if (text.empty() || text.back() != '\n') return 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size() - 1, port);
  // The number must reach right up to the line feed, so "80x\n" gives 0, as does a value too large
  // for an int.
  return error == std::errc() && end == text.data() + text.size() - 1 ? port : 0;
}

}  // namespace

Settings Lanyard::DefaultSettings(const TempDir& dir, int port) {
  Settings settings{
      {"PSSO_ISSUER", "idp.lanyard.test"},
      {"USE_HTTPS", "false"},
      {"PSSO_ADDRESS", "127.0.0.1:" + std::to_string(port)},
      {"PSSO_JWKSFILEPATH", dir / "jwks.json"},
      {"PSSO_NONCEPATH", dir / "nonce"},
      {"PSSO_KEYPATH", dir / "keys"},
      {"PSSO_DEVICEFILEPATH", dir / "devices"},
      {"PSSO_TLSCERTIFICATECHAINPATH", dir / "fullchain.pem"},
      {"PSSO_TLSPRIVATEKEYPATH", dir / "privkey.pem"},
      {"TZ", kServerTimeZone},
      {"OIDCISSUER", TestIssuer()},
      {"PSSO_CLIENT_ID", kBasicClient.id},
      {"PSSO_CLIENT_SECRET", kBasicClient.secret()},
      // Most tests sign requests without fetching a nonce first; those of
      // the single-use nonces turn the check on.
      {"LANYARD_NONCE_CHECK", "false"},
  };
  // Without a test database the name stays out of the map, and so unset in the server.
  if (TestDatabase()) settings["LANYARD_STORE"] = DatabaseFor(dir);
  return settings;
}

Lanyard::Lanyard(const TempDir& dir, const Settings& settings, const std::string& name,
                 const std::vector<std::string>& launcher)
    : port_path_(dir / (name + ".port")),
      stdout_path_(dir / (name + ".stdout")),
      stderr_path_(dir / (name + ".stderr")) {
  // Must come before the removal below, so that the file cleared here is the one WaitServing
  // reads.
  if (auto chosen = settings.find("LANYARD_PORT_FILE"); chosen != settings.end()) port_path_ = chosen->second;
  std::remove(port_path_.c_str());  // a port of an earlier run must not count
  SpawnOptions options{.argv = launcher, .environment = {}, .stdout_path = stdout_path_, .stderr_path = stderr_path_};
  // The binary follows the launcher's own words. The launcher has to replace itself with the
  // server, keeping its pid, for Stop's signal and the wait status to be the server's.
  options.argv.push_back(LANYARD_BINARY);
  for (const auto& [variable, value] : settings) options.environment.push_back(variable + "=" + value);
  // Added only when the settings lack it, so that the name does not appear twice in the
  // environment.
  if (!settings.contains("LANYARD_PORT_FILE")) options.environment.push_back("LANYARD_PORT_FILE=" + port_path_);
  process_ = std::make_unique<ChildProcess>(options);
}

bool Lanyard::WaitServing() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The log line is looked for first and port_ is assigned only once it is there; the loop goes on
  // until both are found.
  while (ReadText(stderr_path_).find("Server is starting on ") == std::string::npos ||
         (port_ = ReportedPort(port_path_)) == 0) {
    // A server that has ended stops the wait at once instead of using up the ten seconds.
    if (!process_->Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<int> Lanyard::WaitExit() { return process_->Wait(10s); }

std::optional<int> Lanyard::Stop() {
  process_->Signal(SIGINT);
  return WaitExit();
}

Ran RunToEnd(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
             const Settings& replacing) {
  // Declared before `child`, so it is destroyed after it: a child still running is killed before
  // its files are removed.
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the input is written out before
  // the child opens the file.
  std::ofstream(dir / "in", std::ios::binary) << input;
  std::vector<std::string> environment;
  for (std::string& entry : CurrentEnvironment()) {
    // An inherited entry is dropped when its name, the part before the first '=', is to be
    // replaced; otherwise the child would get that name twice.
    if (!replacing.contains(entry.substr(0, entry.find('=')))) environment.push_back(std::move(entry));
  }
  for (const auto& [name, value] : replacing) environment.push_back(name + "=" + value);
  ChildProcess child(SpawnOptions{.argv = argv,
                                  .environment = std::move(environment),
                                  .stdin_path = dir / "in",
                                  .stdout_path = dir / "out",
                                  .stderr_path = dir / "err"});
  Ran ran;
  const std::optional<int> status = child.Wait(timeout);
  // A time-out or death by a signal leaves the status at -1. After a time-out, `out` and `err`
  // hold what the child had written so far.
  if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
  ran.out = ReadText(dir / "out");
  ran.err = ReadText(dir / "err");
  return ran;
}

void UseTestDirectory(Settings& settings, const std::string& directory_dir) {
  std::string uri = ReadText(directory_dir + "/uri");
  while (!uri.empty() && uri.back() == '\n') uri.pop_back();
  settings["LANYARD_LDAP_URI"] = uri;
  settings["LDAPTLS_CACERT"] = directory_dir + "/ca.crt";
  settings["LDAPTLS_CERT"] = directory_dir + "/client.crt";
  settings["LDAPTLS_KEY"] = directory_dir + "/client.key";
}

PausedDirectory::PausedDirectory(const std::string& directory_dir) {
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadText(directory_dir + "/slapd.pid").c_str()));
  // A missing or unreadable pid file gives 0, and kill with 0 would stop this process's own group.
  // pid_ is set only when the signal was sent, which is what paused() reports.
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

void PausedDirectory::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  // Makes a second call, such as the destructor's after an explicit Resume, do nothing.
  pid_ = -1;
}

std::optional<int> AdminPort(const Lanyard& server) {
  constexpr char kListening[] = "Admin listener is listening on 127.0.0.1:";
  if (!WaitForText(server.stderr_path(), kListening, std::chrono::seconds(10))) return std::nullopt;
  const std::string log = server.Stderr();
  std::smatch port;
  // The line feed in the pattern keeps the first digits of a half-written line from being taken
  // for the port.
  if (!std::regex_search(log, port, std::regex(std::string(kListening) + "([0-9]+)\n"))) return std::nullopt;
  return std::stoi(port[1]);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // After a final line feed `start` equals the size and the loop ends, so "a\n\nb\n" gives "a",
    // "" and "b", with no empty line at the end.
    start = end + 1;
  }
  return lines;
}

std::vector<pid_t> Children(pid_t parent, const std::string& command) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadText(entry.path() / "stat");
    // pid (comm) state ppid ...
    const std::size_t close = stat.rfind(')');
    // A process may end between the listing and the read, and /proc also has entries that aren't
    // processes; both give an empty text and are skipped. The kernel cuts the name to 15
    // characters, so a longer `command` finds nothing.
    if (close == std::string::npos || stat.find("(" + command + ")") == std::string::npos) continue;
    // The name may itself contain ')', hence the search from the back. In "12 (sh) S 7" the last
    // one is at 6, and the state begins at 8.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // State Z is a child that has ended but is not yet reaped, so it does not count as running.
    if (ppid == parent && state != "Z") children.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return children;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search moves on by the needle's length, so occurrences don't overlap ("aa" is found once
  // in "aaa") and `needle` must not be empty.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<std::string> LoggerTexts(const std::string& text, std::time_t from, std::time_t to) {
  static const std::regex stamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
  std::vector<std::string> texts;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) {
      // Records the failure without ending the test, so the remaining lines are still checked.
      ADD_FAILURE() << "logger line without a stamp: " << line;
      continue;
    }
    std::tm local{};
    // std::tm counts years from 1900 and months from 0.
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, but the stamp is local time, three hours ahead: 15:00:00 in
    // the log is 12:00:00 UTC, so 10800 seconds come off.
    const std::time_t when = ::timegm(&local) - kServerUTCOffset;
    EXPECT_GE(when, from) << line;
    EXPECT_LE(when, to) << line;
    texts.push_back(m.suffix());
  }
  return texts;
}

}  // namespace testing_support
