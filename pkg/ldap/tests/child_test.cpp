#include "pkg/ldap/child.h"

#include <signal.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ldap {
namespace {

using namespace std::chrono_literals;

std::expected<void, std::string> Shell(const std::string& script, std::string_view input,
                                       std::chrono::milliseconds limit = 30s,
                                       std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, EnvironmentWith({}), input, "/", limit);
}

void ExpectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The child compares its standard input with a file holding the expected
// bytes, so any byte added, dropped or changed fails it.
std::expected<void, std::string> SendAndCompare(const std::string& input, const std::string& file) {
  std::ofstream(file, std::ios::binary) << input;
  return Shell("exec cmp -s - \"$0\"", input, 30s, {file});
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/ldap_child_" + std::to_string(::getpid()) + "_" + name;
}

TEST(RunChild, StandardInputCarriesExactlyTheInput) {
  const std::string file = TempPath("expected");
  for (const std::string& input : {std::string(), std::string("x"), std::string("secret\n"),
                                   std::string("\n\n"), std::string(1 << 20, 'a') + "\n"}) {
    EXPECT_TRUE(SendAndCompare(input, file).has_value()) << input.size() << " bytes";
  }
  std::remove(file.c_str());
  ExpectNoChildLeft();
}

TEST(RunChild, DescribesHowTheChildEnded) {
  const struct {
    const char* script;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"exit 0", nullptr},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    const auto result = Shell(c.script, "");
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.script << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.script;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  ExpectNoChildLeft();
}

TEST(RunChild, MissingProgramIsAnError) {
  const std::vector<std::string> argv = {"/nonexistent/ldapsearch", "-x"};
  const auto result = RunChild(argv, EnvironmentWith({}), "secret", "/", 30s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "fork/exec /nonexistent/ldapsearch: No such file or directory");
  ExpectNoChildLeft();
}

TEST(RunChild, ChildThatNeitherReadsNorExitsIsKilledAtTheLimit) {
  const auto result = Shell("exec sleep 60", std::string(1 << 20, 'p'), 300ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "signal: killed");
  ExpectNoChildLeft();
}

TEST(RunChild, CapturedOutputIsKeptUpToItsLimitAndTheRestDropped) {
  const std::vector<std::string> echo = {"/bin/sh", "-c", "cat; printf 'tail\\n'"};
  Captured small(1 << 20);
  ASSERT_TRUE(RunChild(echo, EnvironmentWith({}), "dn: a\n", "/", 30s, &small));
  EXPECT_EQ(small.text, "dn: a\ntail\n");
  EXPECT_FALSE(small.cut);

  // Far more than a pipe holds, written while the input is still being fed:
  // the child is never left blocked on a full pipe.
  const std::vector<std::string> flood = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; cat >/dev/null"};
  Captured bounded(100000);
  ASSERT_TRUE(RunChild(flood, EnvironmentWith({}), std::string(1 << 20, 'p'), "/", 30s, &bounded));
  EXPECT_EQ(bounded.text, std::string(100000, '\0'));
  EXPECT_TRUE(bounded.cut);

  // A child that writes without end is still killed at the limit (long
  // enough that the child surely starts writing on a loaded machine).
  const std::vector<std::string> endless = {"/bin/sh", "-c", "exec cat /dev/zero"};
  Captured endless_output(10);
  const auto result = RunChild(endless, EnvironmentWith({}), "", "/", 2s, &endless_output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "signal: killed");
  EXPECT_TRUE(endless_output.cut);
  ExpectNoChildLeft();
}

TEST(RunChild, InputRefusedByTheChildIsAnErrorAndRaisesNoSigpipe) {
  // The child closes its input and lingers, so the write meets a closed
  // reader. A SIGPIPE would end this test process.
  const auto result = Shell("exec 0<&-; exec sleep 1", std::string(1 << 20, 'p'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "write to standard input: Broken pipe");

  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);

  // A failing exit status says more than the refused input.
  const auto failed = Shell("exec 0<&-; sleep 1; exit 7", std::string(1 << 20, 'p'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "exit status 7");
  ExpectNoChildLeft();
}

TEST(RunChild, ConcurrentChildrenEachGetTheirOwnInput) {
  // A pipe end leaking into a sibling child would keep that child's input
  // open: its cmp would wait for end of file until the limit kills it.
  constexpr int kThreads = 8;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &errors] {
      const std::string input = std::string(static_cast<std::size_t>(1000 * i), 'c') + std::to_string(i);
      const std::string file = TempPath("concurrent" + std::to_string(i));
      for (int round = 0; round < 5; ++round) {
        if (auto result = SendAndCompare(input, file); !result) errors[i] = result.error();
      }
      std::remove(file.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  ExpectNoChildLeft();
}

TEST(RunChild, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  int server_socket[2];  // stands for a connection the server holds, not close-on-exec
  ASSERT_EQ(::pipe(server_socket), 0);
  const auto result = Shell("test ! -e /proc/self/fd/\"$0\" && test ! -e /proc/self/fd/\"$1\"", "",
                            30s, {std::to_string(server_socket[0]), std::to_string(server_socket[1])});
  EXPECT_TRUE(result.has_value()) << result.error();
  ::close(server_socket[0]);
  ::close(server_socket[1]);
}

// The server runs from anywhere and ignores SIGPIPE; its child runs in the
// directory given and takes SIGPIPE at its default action.
TEST(RunChild, ChildRunsInTheGivenDirectoryWithSigpipeAtItsDefault) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "test \"$(pwd -P)\" = / && ignored=$(sed -n 's/^SigIgn:\\t*//p' /proc/self/status) &&"
      " test $(( 0x$ignored & 0x1000 )) -eq 0"};
  for (const std::string directory : {"/", "/tmp"}) {
    const auto result = RunChild(argv, EnvironmentWith({}), "", directory, 30s);
    EXPECT_EQ(result.has_value(), directory == "/") << directory;
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The service manager hands the server CAP_NET_BIND_SERVICE as an ambient
// capability; a program the server runs must not inherit it. The capability
// is raised in a thread of its own (capabilities belong to threads), which
// then runs the child; it needs the privilege to raise it (root).
TEST(RunChild, ChildInheritsNoAmbientCapability) {
  enum { kRaised, kCannotRaise } raised = kCannotRaise;
  std::expected<void, std::string> result;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].inheritable |= CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    if (::syscall(SYS_capset, &header, data) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_BIND_SERVICE, 0, 0) != 1) {
      return;
    }
    raised = kRaised;
    const std::vector<std::string> argv = {"/bin/sh", "-c", "grep -qx 'CapAmb:\t0000000000000000' /proc/self/status"};
    result = RunChild(argv, EnvironmentWith({}), "", "/", 30s);
  }).join();
  if (raised == kCannotRaise) GTEST_SKIP() << "cannot raise an ambient capability here (needs root)";
  EXPECT_TRUE(result.has_value()) << result.error();
}

TEST(MergeEnvironment, KeepsEachNameOnceWithItsLastValue) {
  const std::vector<std::string> entries = {"A=1", "LDAPTLS_CERT=old", "B=x=y", "EMPTY=",
                                            "A=2", "LDAPTLS_CERT=new", "LDAPTLS_KEY="};
  const std::vector<std::string> expected = {"B=x=y", "EMPTY=", "A=2", "LDAPTLS_CERT=new",
                                             "LDAPTLS_KEY="};
  EXPECT_EQ(MergeEnvironment(entries), expected);
}

TEST(EnvironmentWith, ChildSeesThisProcessEnvironmentLessTheWithheldWithTheExtrasWinning) {
  ::setenv("LANYARD_CHILD_TEST", "inherited", 1);
  ::setenv("LDAPTLS_CERT", "from-the-server-environment", 1);
  ::setenv("PSSO_CLIENT_SECRET", "not-for-children", 1);
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "test \"$LANYARD_CHILD_TEST\" = inherited && test \"$LDAPTLS_CERT\" = setting &&"
      " test \"$(env | grep -c '^LDAPTLS_CERT=')\" = 1 && ! env | grep -q '^PSSO_CLIENT_SECRET='"};
  const std::vector<std::string> extra = {"LDAPTLS_CERT=setting"};
  const std::string_view withheld[] = {"PSSO_CLIENT_SECRET"};
  const auto result = RunChild(argv, EnvironmentWith(extra, withheld), "", "/", 30s);
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(RunChild(argv, EnvironmentWith(extra), "", "/", 30s).has_value());
}

}  // namespace
}  // namespace ldap
