// The password check against the throwaway slapd of tests/ldap/slapd.sh,
// whose users and passwords are listed there.
#include "pkg/ldap/ldap.h"

#include "pkg/settings/load.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ldap {
namespace {

using namespace std::chrono_literals;

const std::string kAlice = "uid=alice,dc=lanyard,dc=test";
const std::string kAlicePassword = "alice-correct-horse";
const std::string kBob = "uid=bob,dc=lanyard,dc=test";  // password ends in a line feed
const std::string kCarol = "cn=Carol Jones,dc=lanyard,dc=test";

// The lines that `run` writes to standard output, the search client's
// included.
std::vector<std::string> StdoutLines(const std::function<void()>& run) {
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  run();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The throwaway slapd, read from the environment that `slapd.sh exec` sets
// the way the server reads it.
Directory TestDirectory() {
  auto loaded = settings::Load(settings::ProcessEnvironment());
  if (!loaded) {
    ADD_FAILURE() << loaded.error().line;
    return {};
  }
  const settings::Directory& d = loaded->directory;
  return {.uri = d.uri, .key = d.tls_key, .cert = d.tls_cert, .identity = d.tls_identity,
          .time_limit = std::chrono::seconds(30), .slots = d.checks, .groups_attribute = {}};
}

std::string CommandLine(const std::string& uri, const std::string& username) {
  return "/usr/bin/ldapsearch -LLL -H " + uri + " -b dc=" + username + " -D " + username +
         " -y /dev/stdin";
}

void ExpectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A loopback port where nothing listens, or with `listening` a socket that
// completes connections but never says a word.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listening) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string uri() const { return "ldaps://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection is waiting to be accepted.
  bool Accepted() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(LdapChecker, DirectoryDecidesOnTheExactPasswordBytes) {
  const struct {
    std::string username;
    std::string password;
    const char* failure;  // the logged reason, nullptr when the directory accepts
  } cases[] = {
      {kAlice, kAlicePassword, nullptr},
      {kAlice, kAlicePassword + "\n", "exit status 49"},
      {kAlice, "alice-wrong-horse", "exit status 49"},
      {kBob, "bob-secret\n", nullptr},
      {kBob, "bob-secret", "exit status 49"},
      {kCarol, "carol secret, with blanks", nullptr},
      {"uid=nobody,dc=lanyard,dc=test", "nobody-secret", "exit status 49"},
      {"-uid=alice,dc=lanyard,dc=test", kAlicePassword, "exit status 34"},
      {"uid=alice -D x, dc=lanyard", kAlicePassword, "exit status 49"},
      {"", kAlicePassword, "exit status 49"},
  };
  const Directory directory = TestDirectory();
  CheckMetrics metrics;
  LdapChecker checker(directory, metrics);
  for (const auto& c : cases) {
    SCOPED_TRACE("user \"" + c.username + "\", password of " + std::to_string(c.password.size()) +
                 " bytes");
    base::Result<directory::User> result;
    const std::vector<std::string> lines =
        StdoutLines([&] { result = checker.Check(c.username, c.password); });

    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "LDAP Auth");
    EXPECT_EQ(lines[1], CommandLine(directory.uri, c.username));
    if (c.failure == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->name, c.username);
      EXPECT_FALSE(result->groups);  // not read without a groups attribute
      for (const std::string& line : lines) EXPECT_NE(line.rfind("could not run command", 0), 0u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, base::Error::kRefused);
      EXPECT_EQ(result.error().text, "could not run command");
      EXPECT_EQ(lines.back(), std::string("could not run command:  ") + c.failure);
    }
    if (!c.password.empty()) {
      for (const std::string& line : lines) EXPECT_EQ(line.find(c.password), std::string::npos);
    }
  }
  // Every check ran its search client, each observed once.
  EXPECT_EQ(metrics.duration.Read().cumulative.back(), std::size(cases));
  EXPECT_EQ(metrics.in_flight.Value(), 0);
  EXPECT_EQ(metrics.waiting.Value(), 0);
  ExpectNoChildLeft();
}

// With a groups attribute the same run that binds reads the user's own entry,
// and the groups come from its memberOf values, which the test directory's
// memberof overlay keeps: a group's own groups are not followed.
TEST(LdapChecker, GroupsComeFromTheUsersOwnEntryInTheSameRun) {
  Directory directory = TestDirectory();
  directory.groups_attribute = "memberOf";
  CheckMetrics metrics;
  LdapChecker checker(directory, metrics);

  base::Result<directory::User> alice;
  const auto lines = StdoutLines([&] { alice = checker.Check(kAlice, kAlicePassword); });
  ASSERT_TRUE(alice) << alice.error().text;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "/usr/bin/ldapsearch -LLL -H " + directory.uri + " -b " + kAlice + " -s base -D " + kAlice +
                          " -y /dev/stdin (objectClass=*) memberOf");
  EXPECT_EQ(lines[2], "dn: " + kAlice);  // the search client's output is still printed
  ASSERT_TRUE(alice->groups);
  std::vector<std::string> expected = {"software-install", "Admins", "Smith, Family", "staff"};
  for (int i = 0; i < 120; ++i) expected.push_back("g" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  expected.push_back("Gruppe \xC3\x9C");  // written in Base64 by the search client
  EXPECT_EQ(*alice->groups, expected);  // not "outer", a group of the group staff
  EXPECT_EQ(metrics.duration.Read().cumulative.back(), 1u);

  base::Result<directory::User> bob;
  StdoutLines([&] { bob = checker.Check(kBob, "bob-secret\n"); });
  ASSERT_TRUE(bob && bob->groups);
  EXPECT_EQ(*bob->groups, std::vector<std::string>{"staff"});

  // The password is right, so the login passes, with no groups and a line that says why.
  const struct {
    std::string user, password, line;
  } without[] = {
      {kCarol, "carol secret, with blanks", "no groups for " + kCarol + ": the entry has no memberOf"},
      {"cn=admin,dc=lanyard,dc=test", "directory-admin",
       "no groups for cn=admin,dc=lanyard,dc=test: the directory has no entry of that name"},
  };
  for (const auto& c : without) {
    base::Result<directory::User> user;
    const auto printed = StdoutLines([&] { user = checker.Check(c.user, c.password); });
    ASSERT_TRUE(user) << c.user << ": " << user.error().text;
    ASSERT_TRUE(user->groups);
    EXPECT_TRUE(user->groups->empty());
    EXPECT_EQ(printed.back(), c.line);
  }

  base::Result<directory::User> wrong;
  const auto refused = StdoutLines([&] { wrong = checker.Check(kAlice, "alice-wrong-horse"); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, base::Error::kRefused);
  EXPECT_EQ(refused.back(), "could not run command:  exit status 49");
  ExpectNoChildLeft();
}

// A simple bind with an empty password is an unauthenticated bind, which a
// directory may accept: the search client is not even started, so nothing
// connects to the (listening) directory.
TEST(LdapChecker, EmptyPasswordIsRefusedWithoutAskingTheDirectory) {
  const LoopbackPort listening(true);
  Directory directory = TestDirectory();
  directory.uri = listening.uri();
  directory.time_limit = 2s;
  CheckMetrics metrics;
  LdapChecker checker(directory, metrics);
  for (const std::string& user : {kAlice, std::string()}) {
    base::Result<directory::User> result;
    const auto lines = StdoutLines([&] { result = checker.Check(user, ""); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, base::Error::kRefused);
    EXPECT_EQ(result.error().text, "could not run command");
    EXPECT_EQ(lines, (std::vector<std::string>{"LDAP Auth", "empty password: refused without asking the directory"}));
  }
  EXPECT_FALSE(listening.Accepted());
  EXPECT_EQ(metrics.duration.Read().cumulative.back(), 0u);
  ExpectNoChildLeft();
}

// Alice's right password through `directory` fails for want of an answer,
// and why is logged.
void ExpectUnavailable(const Directory& directory, const std::string& reason) {
  SCOPED_TRACE(directory.uri + " " + directory.cert + " " + directory.key);
  CheckMetrics metrics;
  LdapChecker checker(directory, metrics);
  base::Result<directory::User> result;
  const auto lines = StdoutLines([&] { result = checker.Check(kAlice, kAlicePassword); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, base::Error::kUnavailable);
  EXPECT_EQ(result.error().text, "could not run command");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "could not run command:  " + reason);
  ExpectNoChildLeft();
}

TEST(LdapChecker, FailsCleanlyWhenTheDirectoryCannotBeUsed) {
  const LoopbackPort closed(false);
  Directory unreachable = TestDirectory();
  unreachable.uri = closed.uri();
  Directory without_certificate = TestDirectory();
  without_certificate.cert = "/nonexistent/client.crt";
  Directory without_key = TestDirectory();
  without_key.key = "/nonexistent/client.key";

  for (const Directory& directory : {unreachable, without_certificate, without_key}) {
    ExpectUnavailable(directory, "exit status 255");
  }
}

TEST(LdapChecker, SilentDirectoryIsGivenUpAtTheTimeLimit) {
  const LoopbackPort silent(true);
  Directory directory = TestDirectory();
  directory.uri = silent.uri();
  directory.time_limit = 1s;

  ExpectUnavailable(directory, "signal: killed");
}

// Waits until `condition` holds, a second at most.
void WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// The checker's one slot is held by a check that the silent directory keeps
// until the limit: a second check waits for it, counted as waiting and not
// running. It gets the slot only with moments of its own limit left, if at
// all, so both fail for want of an answer.
TEST(LdapChecker, ChecksBeyondItsSlotsWaitAndGiveUpAtTheTimeLimit) {
  const LoopbackPort silent(true);
  Directory directory = TestDirectory();
  directory.uri = silent.uri();
  directory.time_limit = 2s;
  directory.slots = 1;
  CheckMetrics metrics;
  LdapChecker checker(directory, metrics);
  std::int64_t waiting_seen = 0, in_flight_seen = 0;
  base::Result<directory::User> first, second;
  const auto lines = StdoutLines([&] {
    std::thread holder([&] { first = checker.Check(kAlice, kAlicePassword); });
    WaitFor([&] { return metrics.in_flight.Value() > 0; });
    std::thread waiter([&] { second = checker.Check(kAlice, kAlicePassword); });
    WaitFor([&] { return metrics.waiting.Value() > 0; });
    waiting_seen = metrics.waiting.Value();
    in_flight_seen = metrics.in_flight.Value();
    holder.join();
    waiter.join();
  });
  EXPECT_EQ(waiting_seen, 1);
  EXPECT_EQ(in_flight_seen, 1);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().kind, base::Error::kUnavailable);
  EXPECT_EQ(second.error().kind, base::Error::kUnavailable);
  int killed = 0, no_slot = 0;
  for (const std::string& line : lines) {
    killed += line == "could not run command:  signal: killed";
    no_slot += line == "could not run command:  no free directory check slot before the time limit";
  }
  EXPECT_GE(killed, 1);
  EXPECT_EQ(killed + no_slot, 2);
  EXPECT_EQ(metrics.duration.Read().cumulative.back(), static_cast<std::uint64_t>(killed));
  EXPECT_EQ(metrics.waiting.Value(), 0);
  EXPECT_EQ(metrics.in_flight.Value(), 0);
  ExpectNoChildLeft();
}

TEST(LdapChecker, ConcurrentChecksEachGetTheirOwnAnswer) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 4;
  std::vector<std::string> errors(kThreads);
  CheckMetrics metrics;
  LdapChecker checker(TestDirectory(), metrics);
  const auto lines = StdoutLines([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, &errors, &checker] {
        for (int round = 0; round < kRounds; ++round) {
          const bool right = (i + round) % 2 == 0;
          const auto result = checker.Check(kAlice, right ? kAlicePassword : "alice-wrong-horse");
          if (result.has_value() != right) {
            errors[i] = "round " + std::to_string(round) + ": " + (right ? result.error().text : "accepted");
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  });
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  int checks = 0, refusals = 0;
  for (const std::string& line : lines) {
    checks += line == "LDAP Auth";
    refusals += line == "could not run command:  exit status 49";
  }
  EXPECT_EQ(checks, kThreads * kRounds);
  EXPECT_EQ(refusals, kThreads * kRounds / 2);
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace ldap
