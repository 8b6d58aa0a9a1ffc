/*
 * Token buckets are refilled lazily: no timer runs, and each Take first credits the time since the
 * bucket's last update, then spends a token or works out the wait. The lock is held from lookup to
 * result, and DropRefilled relies on Take holding it.
 */
#include "pkg/ratelimit/ratelimit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ratelimit {
namespace {

// Where new clients go while the table is full of active ones.
constexpr char kOverflow[] = "";

}  // namespace

std::string ClientKey(std::string_view remote_addr) {
  std::string_view host = remote_addr.substr(0, remote_addr.rfind(':'));
  if (!host.starts_with('[') || !host.ends_with(']')) return std::string(host);
  host = host.substr(1, host.size() - 2);
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::string(host);
  // Clearing the last 8 of the 16 address bytes leaves the /64 network.
  std::memset(address.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return std::string(text) + "/64";
}

ClientRateLimit::ClientRateLimit(double rate, double burst, std::size_t max_clients)
    : rate_(rate), burst_(std::max(burst, 1.0)), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

void ClientRateLimit::DropRefilled(Clock::time_point now) {
  if (now < next_drop_) return;
  next_drop_ = now + std::chrono::seconds(1);
  std::erase_if(buckets_, [&](const auto& entry) {
    const double idle = std::chrono::duration<double>(now - entry.second.updated).count();
    // A bucket that would be full again holds nothing a fresh one would not, so erasing it loses
    // no state.
    return entry.second.tokens + idle * rate_ >= burst_;
  });
}

std::expected<void, std::chrono::seconds> ClientRateLimit::Take(std::string_view remote_addr,
                                                                Clock::time_point now) {
  std::string key = ClientKey(remote_addr);
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_clients_) DropRefilled(now);
    if (buckets_.size() >= max_clients_) key = kOverflow;
    // An overflow bucket already present is kept as it is, so newcomers do not refill it.
    it = buckets_.try_emplace(std::move(key), Bucket{burst_, now}).first;
  }
  Bucket& bucket = it->second;
  const double idle = std::chrono::duration<double>(now - bucket.updated).count();
  // A `now` earlier than the last update earns nothing.
  bucket.tokens = std::min(burst_, bucket.tokens + std::max(idle, 0.0) * rate_);
  bucket.updated = std::max(bucket.updated, now);
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return {};
  }
  const double wait = (1 - bucket.tokens) / rate_;
  return std::unexpected(std::chrono::seconds(static_cast<long>(std::max(1.0, std::ceil(wait)))));
}

}  // namespace ratelimit
