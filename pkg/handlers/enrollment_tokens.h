// The access tokens that an enrollment sign-in earns: the auth route hands
// one to the Mac's enrollment client once the person's sign-in at the
// provider has been verified, and the profile route relays the MDM's
// enrollment profile only to a request that brings one back.
//
// A token is 32 random bytes as base64url text, good for one use within
// kLifetime. Only its SHA-256 digest and its expiry are kept, never the
// token, and at most `capacity` of them: a full store first drops the
// expired ones, then the one that expires soonest. Safe for concurrent use.
#ifndef LANYARD_PKG_HANDLERS_ENROLLMENT_TOKENS_H_
#define LANYARD_PKG_HANDLERS_ENROLLMENT_TOKENS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace handlers {

class EnrollmentTokens {
 public:
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::size_t kCapacity = 10000;

  explicit EnrollmentTokens(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // A new token, good until `now` (seconds since the epoch) + kLifetime. An
  // error when the random source fails.
  std::expected<std::string, std::string> Issue(std::int64_t now);

  // Whether `token` is kept and has not expired at `now`; it is forgotten
  // either way, so that it serves once.
  bool Spend(std::string_view token, std::int64_t now);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> expiry_by_digest_;
};

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_ENROLLMENT_TOKENS_H_
