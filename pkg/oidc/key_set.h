// The provider's key set, fetched from its "jwks_uri" when first needed and
// kept.
//
// A signature is tried against the kept keys first. Only when none of them
// verifies it is the set fetched again, at most once per verification: when
// the caching headers of the answer that brought them (Cache-Control max-age
// and Age, or Expires and Date; none means not at all) no longer allow
// keeping them, or, while they do, when the signature names a key id that no
// kept key has (the provider rolled its keys) and no such early fetch has
// been made in the last `unknown_kid_interval`. One fetch runs at a time;
// callers that need the set while it is being fetched wait for that fetch
// and use its result. Safe for concurrent use.
#ifndef LANYARD_PKG_OIDC_KEY_SET_H_
#define LANYARD_PKG_OIDC_KEY_SET_H_

#include "pkg/oidc/jwk.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oidc {

class RemoteKeySet {
 public:
  explicit RemoteKeySet(std::string jwks_uri, std::chrono::seconds unknown_kid_interval = std::chrono::minutes(1))
      : jwks_uri_(std::move(jwks_uri)), unknown_kid_interval_(unknown_kid_interval) {}

  // Whether a key of the set verifies `signature` of `input` under
  // `algorithm`: a key whose "kid" is `kid`, or any key when `kid` is empty.
  std::expected<void, std::string> Verify(std::string_view algorithm, std::string_view kid, std::string_view input,
                                          std::string_view signature);

 private:
  using Keys = std::shared_ptr<const std::vector<JSONWebKey>>;
  struct Kept {
    Keys keys;  // null until a fetch has succeeded
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point fresh_until;
  };

  Kept Current();
  // A fetch, or the result of the one under way. `seen` is the generation
  // the caller already tried: when another caller has replaced it meanwhile,
  // that newer set is returned without a fetch. An `early` fetch (of a set
  // still fresh) fails without fetching when the last one was made less
  // than unknown_kid_interval_ ago.
  std::expected<Kept, std::string> Refresh(std::uint64_t seen, bool early);

  const std::string jwks_uri_;
  const std::chrono::seconds unknown_kid_interval_;
  std::optional<std::chrono::steady_clock::time_point> last_early_fetch_;
  std::mutex mu_;
  std::condition_variable fetched_;
  bool fetching_ = false;
  std::uint64_t attempts_ = 0;  // fetches ended, successful or not
  std::string last_error_;
  Kept kept_;
};

// How long an answer with these header values may be kept, from its
// arrival: Cache-Control "no-store"/"no-cache" or no caching headers give
// zero; "max-age" less "Age" wins over "Expires" less "Date" (or less `now`
// without a usable Date).
std::chrono::seconds FreshnessLifetime(std::string_view cache_control, std::string_view age,
                                       std::string_view expires, std::string_view date, std::time_t now);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_KEY_SET_H_
