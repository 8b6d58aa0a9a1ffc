// A rate limit per client: one token bucket per client address. A client may
// make `burst` requests at once and `rate` a second on average; a request
// that finds its bucket empty is refused, with the time until the next token.
//
// Clients are told apart by address: an IPv4 address as it is, an IPv6
// address by its /64 network (one host's share of addresses). The table is
// bounded: when it is full, the buckets that have refilled (clients gone
// quiet) are dropped, at most once a second, and until that makes room new
// clients share one bucket. Safe for concurrent use.
#ifndef LANYARD_PKG_RATELIMIT_RATELIMIT_H_
#define LANYARD_PKG_RATELIMIT_RATELIMIT_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ratelimit {

using Clock = std::chrono::steady_clock;

class ClientRateLimit {
 public:
  ClientRateLimit(double rate, double burst, std::size_t max_clients = 100'000);

  // Takes a token from the bucket of the client at `remote_addr` ("host:port"
  // or "[v6 host]:port"). When it is empty: the whole seconds, at least 1,
  // until it holds a token again (for Retry-After).
  std::expected<void, std::chrono::seconds> Take(std::string_view remote_addr, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  void DropRefilled(Clock::time_point now);

  const double rate_;
  const double burst_;
  const std::size_t max_clients_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point next_drop_{};  // a full table is swept at most once a second
};

// The key that a client's requests are counted under: the host part of
// `remote_addr`, for IPv6 its /64 network ("2001:db8:1:2::/64").
std::string ClientKey(std::string_view remote_addr);

}  // namespace ratelimit

#endif  // LANYARD_PKG_RATELIMIT_RATELIMIT_H_
