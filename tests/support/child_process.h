// A child process started with an explicit argument vector and environment,
// its standard output and error going to files, stopped and reaped by pid.
#ifndef LANYARD_TESTS_SUPPORT_CHILD_PROCESS_H_
#define LANYARD_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct SpawnOptions {
  std::vector<std::string> argv;         // argv[0] is searched in PATH unless it holds a '/'
  std::vector<std::string> environment;  // "NAME=value" entries, the child's whole environment
  std::string stdin_path = "/dev/null";
  std::string stdout_path;
  std::string stderr_path;
};

class ChildProcess {
 public:
  // Starts the child with default actions for every signal and none blocked.
  // pid() is 0 when the start failed.
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;

  // The wait status once the child has ended, or nothing if it is still
  // running when `timeout` has passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// The whole content of a file; empty when it can't be read.
std::string ReadText(const std::string& path);

// Waits until the file holds `needle` or `timeout` passes.
bool WaitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout);

// Polls `done` every 5 ms until it holds or `timeout` passes; its last value.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The current process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// A fresh directory under TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// When this process runs as root, gives `dir` and everything below it to the
// user nobody, as the package gives /var/psso to psso: lanyard-admin, started
// as root, works as its state directory's owner and refuses a root-owned one.
// Whether that worked (always true when not root).
bool GiveToNobody(const std::string& dir);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_CHILD_PROCESS_H_
