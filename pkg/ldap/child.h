// Running one child program to completion: argument vector and environment
// given explicitly, standard input fed from memory, standard output and
// standard error shared with this process, run time bounded.
#ifndef LANYARD_PKG_LDAP_CHILD_H_
#define LANYARD_PKG_LDAP_CHILD_H_

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ldap {

// The environment for a child: `entries` ("NAME=value") with each name kept
// once, with the value and at the place of its last entry.
std::vector<std::string> MergeEnvironment(std::span<const std::string> entries);

// This process's environment less the variables named in `withheld`,
// followed by `extra`, merged as above.
std::vector<std::string> EnvironmentWith(std::span<const std::string> extra,
                                         std::span<const std::string_view> withheld = {});

// A child's standard output read into memory: at most `limit` bytes are
// kept in `text`; the rest is read and dropped, and `cut` set.
struct Captured {
  explicit Captured(std::size_t most) : limit(most) {}

  std::size_t limit;
  std::string text;
  bool cut = false;
};

// Runs the program at path argv[0] (no shell, no PATH search) with arguments
// `argv` and environment `env`, in the working directory `directory`, with
// no signal blocked or ignored and no ambient capability (the calling
// thread's ambient set is cleared for that). Its standard input receives exactly the bytes
// of `input` and is then closed; its standard output and error are this
// process's; with `output` given, its standard output goes there instead.
// Waits until it exits, but at most `time_limit`: then the child is killed.
// Either way the child is reaped before the call returns.
//
// No error when the child exited with status 0 after taking all of `input`.
// Otherwise the error describes what happened: "exit status N",
// "signal: killed" (or the name of the signal that ended it), or why it could
// not be started or fed. Safe to call from many threads at once; a child that
// closes its input early raises no SIGPIPE in this process.
std::expected<void, std::string> RunChild(std::span<const std::string> argv,
                                          std::span<const std::string> env,
                                          std::string_view input,
                                          const std::string& directory,
                                          std::chrono::milliseconds time_limit,
                                          Captured* output = nullptr);

}  // namespace ldap

#endif  // LANYARD_PKG_LDAP_CHILD_H_
