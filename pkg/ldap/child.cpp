#include "pkg/ldap/child.h"

#include "pkg/base/error_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace ldap {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string ErrorText(int error) { return std::system_category().message(error); }

std::vector<char*> NullTerminated(std::span<const std::string> strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// write(2) to a pipe whose reader may be gone: a closed reader shows as EPIPE
// and raises no SIGPIPE. SIGPIPE from a pipe write goes to the writing thread,
// so it is blocked in this thread only, and the one this write raised is taken
// off the thread's pending set before the old mask comes back.
ssize_t WriteWithoutSigpipe(int fd, std::string_view data) {
  sigset_t sigpipe, old_mask, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t n = ::write(fd, data.data(), data.size());
  const int error = errno;
  if (n < 0 && error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

// glibc 2.36 declares pidfd_open without C linkage, so it is called directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  const char* description = sigdescr_np(signal);
  if (description == nullptr) return "signal " + std::to_string(signal);
  return "signal: " + base::LowerFirst(description);
}

// Reads what `pipe` holds now into `output`, a few buffers at most per call
// so that a child that writes without end cannot hold the caller; closes the
// pipe at its end.
void Drain(Fd& pipe, Captured& output) {
  char buffer[16384];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) pipe.Close();
      return;
    }
    const std::size_t room = output.limit - std::min(output.limit, output.text.size());
    const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
    output.text.append(buffer, kept);
    if (kept < static_cast<std::size_t>(n)) output.cut = true;
  }
}

// The pipes between this process and the child: its standard input, and its
// standard output when that is captured.
struct Pipes {
  Fd& input;
  Fd* output;
  Captured* captured;
};

// Feeds `input` to the child behind `pidfd` through the pipes until the
// child exits or `deadline` passes, reading its output meanwhile. Returns
// whether the child exited; `input_error` receives the reason when the input
// could not be delivered.
std::expected<bool, std::string> FeedAndWait(int pidfd, Pipes pipes, std::string_view input,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::optional<std::string>& input_error) {
  const auto drain_output = [&pipes] {
    if (pipes.output != nullptr && pipes.output->open()) Drain(*pipes.output, *pipes.captured);
  };
  for (;;) {
    if (input.empty()) pipes.input.Close();
    pollfd fds[3] = {{pidfd, POLLIN, 0}};
    nfds_t count = 1;
    const nfds_t input_at = pipes.input.open() ? count++ : 0;
    if (input_at) fds[input_at] = {pipes.input.get(), POLLOUT, 0};
    const nfds_t output_at = pipes.output != nullptr && pipes.output->open() ? count++ : 0;
    if (output_at) fds[output_at] = {pipes.output->get(), POLLIN, 0};
    const int ready = ::poll(fds, count, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("poll: " + ErrorText(errno));
    if (fds[0].revents != 0) {
      if (!input.empty() && !input_error) input_error = "standard input not taken: the child exited";
      // What the child wrote before it ended is in the pipe.
      for (int i = 0; i < 64 && pipes.output != nullptr && pipes.output->open(); ++i) drain_output();
      return true;
    }
    if (ready == 0) return false;
    if (output_at && fds[output_at].revents != 0) drain_output();
    if (input_at && fds[input_at].revents != 0) {
      const ssize_t n = WriteWithoutSigpipe(pipes.input.get(), input);
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        input_error = "write to standard input: " + ErrorText(errno);
        pipes.input.Close();
      }
    }
  }
}

// Watches the child `pid` while feeding it: whether it exited before the
// deadline, or why it could not be watched.
std::expected<bool, std::string> Supervise(pid_t pid, Pipes pipes, std::string_view input,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::optional<std::string>& input_error) {
  // Until it is reaped the child's pid cannot be reused, so the pidfd names it.
  const Fd pidfd(PidfdOpen(pid));
  if (!pidfd.open()) return std::unexpected("pidfd_open: " + ErrorText(errno));
  for (const Fd* pipe : {static_cast<const Fd*>(&pipes.input), static_cast<const Fd*>(pipes.output)}) {
    if (pipe != nullptr && ::fcntl(pipe->get(), F_SETFL, O_NONBLOCK) != 0) {
      return std::unexpected("fcntl: " + ErrorText(errno));
    }
  }
  return FeedAndWait(pidfd.get(), pipes, input, deadline, input_error);
}

}  // namespace

std::vector<std::string> MergeEnvironment(std::span<const std::string> entries) {
  std::vector<std::string> merged;
  std::unordered_set<std::string_view> seen;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) merged.push_back(*it);
  }
  std::reverse(merged.begin(), merged.end());
  return merged;
}

std::vector<std::string> EnvironmentWith(std::span<const std::string> extra,
                                         std::span<const std::string_view> withheld) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return MergeEnvironment(entries);
}

std::expected<void, std::string> RunChild(std::span<const std::string> argv,
                                          std::span<const std::string> env,
                                          std::string_view input,
                                          const std::string& directory,
                                          std::chrono::milliseconds time_limit,
                                          Captured* output) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("pipe: " + ErrorText(errno));
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  Fd output_read, output_write;
  if (output != nullptr) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("pipe: " + ErrorText(errno));
    output_read.Reset(ends[0]);
    output_write.Reset(ends[1]);
  }

  // The child gets the read end as its standard input and no other descriptor
  // of ours beyond standard output and error: a listening socket or client
  // connection that it held would outlive the server's own close.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // Server threads run with SIGINT blocked (the main thread waits for it),
  // and the server ignores SIGPIPE, which a program would inherit; the child
  // starts with no signal blocked and SIGPIPE at its default action.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, sigpipe;
  sigemptyset(&none);
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &sigpipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::vector<char*> child_argv = NullTerminated(argv);
  const std::vector<char*> child_env = NullTerminated(env);
  // The service manager may give this process ambient capabilities (the
  // unit's CAP_NET_BIND_SERVICE, for port 443); the child must not carry them
  // into the program. Capability sets belong to each thread, and the child is
  // a copy of this one: clearing this thread's ambient set clears the
  // child's before it execs, and leaves what this thread may do (its
  // permitted and effective sets) as it was. EINVAL: a kernel without
  // ambient capabilities, so there are none to pass on.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    const int error = errno;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected("prctl: " + ErrorText(error));
  }
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes,
                                        child_argv.data(), child_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  read_end.Close();
  output_write.Close();
  if (spawn_error != 0) return std::unexpected("fork/exec " + argv[0] + ": " + ErrorText(spawn_error));

  std::optional<std::string> input_error;
  const std::expected<bool, std::string> exited = Supervise(pid, Pipes{write_end, output != nullptr ? &output_read : nullptr, output}, input, deadline, input_error);
  write_end.Close();
  if (!exited || !*exited) ::kill(pid, SIGKILL);
  const int status = Reap(pid);

  if (!exited) return std::unexpected(exited.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(DescribeStatus(status));
  if (input_error) return std::unexpected(*input_error);
  return {};
}

}  // namespace ldap
