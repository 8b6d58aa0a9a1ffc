// The process's descriptor limit and the HTTP runtime's connection limits.
#ifndef LANYARD_APP_LIMITS_H_
#define LANYARD_APP_LIMITS_H_

#include "pkg/settings/settings.h"

#include <cstddef>

namespace app {

// Descriptors kept out of the connection limit's reach, for the handlers'
// record files and the directory checks' child processes and pipes.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards.
std::size_t RaiseDescriptorLimit();

// The connection limits in force.
struct Limits {
  std::size_t max_connections;
  std::size_t max_connections_per_client;
};

// The listener's connection limit, lowered to leave kReservedDescriptors of
// `descriptors` free (but never below half of them), and its limit per
// client (when not set, half the connection limit), never above the
// connection limit.
Limits EffectiveLimits(std::size_t descriptors, const settings::Listener& listener);

}  // namespace app

#endif  // LANYARD_APP_LIMITS_H_
