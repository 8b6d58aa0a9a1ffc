/*
 * Runs real processes for the end-to-end tests with fork, execve and signals. Server and Run both
 * start their program through Spawn with a copy of the test's own environment, and send its output
 * to files that are read back as text. A Server keeps the process id only once the server has
 * answered a request; that id, or -1, then decides what Stop and running do.
 */
#include "tests/e2e/processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tools/http_client.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The pointers lead into `texts`, which must outlive them unchanged; the closing null is how
// execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `argv` with standard input, output and error on the given files.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err) {
  // Built before the fork, so the child only has to call dup2, execve and _exit. execve searches
  // no PATH, so argv[0] must be a path; when it fails, the exit status is 127.
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Waits up to `limit` for `pid` to exit; its wait status, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // waitpid with WNOHANG gives 0 while the process runs, so `status` stays -1 until it is reaped.
  int status = -1;
  WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  return status;
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int FreePort() {
  // The address asks for port 0, so the kernel chooses one in bind and getsockname tells which.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Server::Server(std::string state, std::vector<std::pair<std::string, std::string>> environment)
    : state_(std::move(state)) {
  ::mkdir(state_.c_str(), 0700);
  // Another process can take the port before the server binds it, so a failed start is tried again
  // on a new port. After five failures pid_ is still -1 and started() is false.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    const std::string address = "127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> env = Environment();
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    for (const std::string& setting : std::vector<std::string>{
             "PSSO_ISSUER=idp.lanyard.test", "USE_HTTPS=false", "PSSO_ADDRESS=" + address,
          "PSSO_JWKSFILEPATH=" + state_ + "/jwks.json", "PSSO_DEVICEFILEPATH=" + devices_dir(),
          "PSSO_KEYPATH=" + keys_dir(), "PSSO_NONCEPATH=" + state_ + "/nonce"}) {
      env.push_back(setting);
    }
    const int log = ::open((state_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = Spawn({LANYARD_SERVER}, env, null, log, log);
    ::close(log);
    ::close(null);
    base_url_ = "http://" + address;
    device::HttpClient http;
    // The wait also ends when the server exits early. waitpid has reaped it then, so kill with
    // signal 0 fails below and the attempt counts as failed.
    const bool up = WaitFor(
        [&] {
          auto answer = http.Get(base_url_ + "/.well-known/jwks.json");
          return (answer && answer->status == 200) || ::waitpid(pid, nullptr, WNOHANG) == pid;
        },
        10s);
    if (up && ::kill(pid, 0) == 0) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

Server::~Server() { Stop(); }

int Server::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  const int status = WaitExit(pid_, 10s);
  if (status == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status;
}

bool Server::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string Server::Log() const { return ReadAll(state_ + "/server.log"); }

Ran Run(const std::vector<std::string>& argv, const std::string& input) {
  char in_path[] = "/tmp/lanyard-e2e-in-XXXXXX";
  char out_path[] = "/tmp/lanyard-e2e-out-XXXXXX";
  char err_path[] = "/tmp/lanyard-e2e-err-XXXXXX";
  const int in = ::mkstemp(in_path);
  const int out = ::mkstemp(out_path);
  const int err = ::mkstemp(err_path);
  Ran ran;
  // Files rather than pipes, so that a program with much output can't block on a full pipe. The
  // child shares the offset of `in`, hence the seek back to the start.
  if (::write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()) &&
      ::lseek(in, 0, SEEK_SET) == 0) {
    const pid_t pid = Spawn(argv, Environment(), in, out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    ran.out = ReadAll(out_path);
    ran.err = ReadAll(err_path);
  }
  for (const int fd : {in, out, err}) ::close(fd);
  for (const char* path : {in_path, out_path, err_path}) ::unlink(path);
  return ran;
}

PausedDirectory::PausedDirectory(const std::string& directory_dir) {
  std::string pid_text = ReadAll(directory_dir + "/slapd.pid");
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  // A missing slapd.pid gives 0 here, and kill with 0 would stop the test's own process group.
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

void PausedDirectory::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Matches don't overlap: "aa" is counted once in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace e2e
