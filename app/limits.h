// The process's descriptor limit and the HTTP runtime's limits from the
// settings.
#ifndef LANYARD_APP_LIMITS_H_
#define LANYARD_APP_LIMITS_H_

#include "pkg/constants/constants.h"

#include <cstddef>
#include <expected>
#include <string>

namespace app {

// Descriptors kept out of the connection limit's reach, for the handlers'
// record files and the directory checks' child processes and pipes.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards.
std::size_t RaiseDescriptorLimit();

struct Limits {
  std::size_t max_connections;
  std::size_t max_connections_per_client;
  std::size_t handler_threads;
  // Of the sign-in, registration and enrollment routes (app/sign_in_limit).
  std::size_t sign_in_threads;
  std::size_t sign_in_rate;   // callbacks a minute from one client address
  std::size_t sign_in_burst;  // callbacks at once
};

// LANYARD_MAX_CONNECTIONS (default 10000), lowered to leave
// kReservedDescriptors of `descriptors` free (but never below half of them);
// LANYARD_MAX_CONNECTIONS_PER_CLIENT (default half the connection limit),
// never above the connection limit; LANYARD_HANDLER_THREADS (default 256);
// and from `sign_in`, LANYARD_SIGN_IN_THREADS, LANYARD_SIGN_IN_RATE and
// LANYARD_SIGN_IN_BURST.
// An error names the setting whose value is not a whole number from 1 up,
// also among the limits read elsewhere (LANYARD_DIRECTORY_CHECKS and the
// LANYARD_NONCE_ ones).
std::expected<Limits, std::string> ReadLimits(std::size_t descriptors, const constants::SignInSettings& sign_in);

}  // namespace app

#endif  // LANYARD_APP_LIMITS_H_
