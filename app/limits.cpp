#include "app/limits.h"

#include "pkg/constants/constants.h"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace app {
namespace {

std::expected<std::size_t, std::string> Positive(const char* name, const std::string& text) {
  const std::optional<std::uint64_t> value = constants::ParseCount(text);
  if (!value) return std::unexpected(std::string(name) + ": want a whole number from 1 up");
  return static_cast<std::size_t>(*value);
}

}  // namespace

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

std::expected<Limits, std::string> ReadLimits(std::size_t descriptors, const constants::SignInSettings& sign_in) {
  auto connections = Positive("LANYARD_MAX_CONNECTIONS", constants::MaxConnections);
  if (!connections) return std::unexpected(connections.error());
  const std::size_t room = std::max(descriptors - std::min(descriptors, kReservedDescriptors), descriptors / 2);
  const std::size_t max_connections = std::max<std::size_t>(1, std::min(*connections, room));

  std::size_t per_client = std::max<std::size_t>(1, max_connections / 2);
  if (!constants::MaxConnectionsPerClient.empty()) {
    auto set = Positive("LANYARD_MAX_CONNECTIONS_PER_CLIENT", constants::MaxConnectionsPerClient);
    if (!set) return std::unexpected(set.error());
    per_client = std::min(*set, max_connections);
  }
  auto threads = Positive("LANYARD_HANDLER_THREADS", constants::HandlerThreads);
  if (!threads) return std::unexpected(threads.error());
  auto sign_in_threads = Positive("LANYARD_SIGN_IN_THREADS", sign_in.threads);
  if (!sign_in_threads) return std::unexpected(sign_in_threads.error());
  auto sign_in_rate = Positive("LANYARD_SIGN_IN_RATE", sign_in.rate);
  if (!sign_in_rate) return std::unexpected(sign_in_rate.error());
  auto sign_in_burst = Positive("LANYARD_SIGN_IN_BURST", sign_in.burst);
  if (!sign_in_burst) return std::unexpected(sign_in_burst.error());
  // Read where they are used; only checked here.
  const std::pair<const char*, const std::string&> counts[] = {
      {"LANYARD_DIRECTORY_CHECKS", constants::DirectoryChecks},
      {"LANYARD_NONCE_RATE", constants::NonceRate},
      {"LANYARD_NONCE_BURST", constants::NonceBurst},
      {"LANYARD_NONCE_RECORDS", constants::NonceRecords},
  };
  for (const auto& [name, text] : counts) {
    if (auto checked = Positive(name, text); !checked) return std::unexpected(checked.error());
  }
  return Limits{max_connections, per_client, *threads, *sign_in_threads, *sign_in_rate, *sign_in_burst};
}

}  // namespace app
