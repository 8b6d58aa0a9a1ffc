/*
 * Works out how many connections the public listener may hold: Serve passes the descriptor limit
 * that the first function returns to the second.
 */
#include "app/limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace app {

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

Limits EffectiveLimits(std::size_t descriptors, const settings::Listener& listener) {
  // With 1024 descriptors this gives 768; with 300 the reserve would leave 44, so half, 150, wins.
  // The inner min keeps the unsigned subtraction from wrapping below zero.
  const std::size_t room = std::max(descriptors - std::min(descriptors, kReservedDescriptors), descriptors / 2);
  const std::size_t max_connections = std::max<std::size_t>(1, std::min(listener.max_connections, room));
  const std::size_t per_client =
      std::min(listener.max_connections_per_client.value_or(std::max<std::size_t>(1, max_connections / 2)),
               max_connections);
  return {max_connections, per_client};
}

}  // namespace app
