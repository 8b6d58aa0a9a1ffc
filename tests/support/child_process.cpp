/*
 * Starts a program with posix_spawnp, its standard streams redirected to files, and follows it by
 * pid until waitpid has collected its status. A failed start leaves pid_ at 0 and Wait fills
 * status_ once; Signal, Wait and the destructor look at both before they touch the pid. The free
 * functions poll files for text, change a tree's owner and copy the environment.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The pointers lead into the strings of `texts`, so that vector must stay alive and unchanged
// while they are used. The closing null marks the end of the list for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv_pointers = Pointers(argv);
  std::vector<char*> environment_pointers = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // A test runner may have started us with SIGINT ignored (a background job
  // of a shell): the child gets default actions and an empty mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int error = posix_spawnp(&pid, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
                                 environment_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the pid has been reaped and the system may give it to another process, so
  // it must not be signalled again.
  if (pid_ == 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::Signal(int signal) const {
  if (pid_ != 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ == 0 || status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid gives 0 while the child runs. The deadline is tested only after this poll, so a
    // timeout of 0 ms still collects a child that has already ended.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// May reap the child on the way; its status is kept in status_ for a later Wait.
bool ChildProcess::Running() { return pid_ != 0 && !Wait(0ms); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return ReadText(path).find(needle) != std::string::npos; }, timeout);
}

bool GiveToNobody(const std::string& dir) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) return true;
  std::error_code error;
  // lchown changes a symbolic link itself, so a link never passes the ownership on to its target.
  bool given = ::lchown(dir.c_str(), kNobody, kNobody) == 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The call stands before `&& given` so that it still runs for later entries after one has
    // failed.
    given = ::lchown(it->path().c_str(), kNobody, kNobody) == 0 && given;
  }
  return given && !error;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lanyard-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in `pattern`. On failure path_ stays empty, and
  // the destructor then removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
