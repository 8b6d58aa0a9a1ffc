// Processes for the end-to-end tests: a Lanyard server on a free loopback
// port with its own state directories, the device tool run to completion, and
// a pause of the test directory's slapd.
#ifndef LANYARD_TESTS_E2E_PROCESSES_H_
#define LANYARD_TESTS_E2E_PROCESSES_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A running build/lanyard serving plain HTTP on 127.0.0.1. Its standard
// output and error go to <state>/server.log. Stopped with SIGINT (SIGKILL
// after 10 s) when destroyed.
class Server {
 public:
  // `state` must be an empty or missing directory; records live below it.
  // `environment` is added to the server's own.
  Server(std::string state, std::vector<std::pair<std::string, std::string>> environment);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends SIGINT and waits up to 10 s; the wait status, or -1 when the
  // server had to be killed.
  int Stop();
  bool running() const;
  const std::string& base_url() const { return base_url_; }
  const std::string& state() const { return state_; }
  std::string devices_dir() const { return state_ + "/devices"; }
  std::string keys_dir() const { return state_ + "/keys"; }

  // The log so far, and the part of it written since `mark` (a size()).
  std::string Log() const;
  std::size_t LogSize() const { return Log().size(); }
  std::string LogSince(std::size_t mark) const { return Log().substr(mark); }

 private:
  std::string state_;
  std::string base_url_;
  pid_t pid_ = -1;
};

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input and waits for it.
Ran Run(const std::vector<std::string>& argv, const std::string& input = "");

// Stops the test directory's slapd (SIGSTOP, by the process id in its
// slapd.pid) until destroyed (SIGCONT), so that its clients wait on it.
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

// Polls `done` every 20 ms until it holds or `limit` passes.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// A loopback port that was free a moment ago.
int FreePort();

// The whole content of a file; empty when it can't be read.
std::string ReadAll(const std::string& path);

// How often `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle);

}  // namespace e2e

#endif  // LANYARD_TESTS_E2E_PROCESSES_H_
