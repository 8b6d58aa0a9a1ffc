/*
 * Answers signature checks from a kept copy of the provider's keys and replaces that copy over
 * HTTP when needed. Verify takes a snapshot with Current, tries it, and turns to Refresh only if
 * that fails and a new set could help. The mutex guards the kept set and the fetch bookkeeping,
 * but is held neither during a fetch nor while signatures are checked. The generation number tells
 * Refresh whether the set a caller tried has since been replaced.
 */
#include "pkg/oidc/key_set.h"

#include "pkg/oidc/fetch.h"
#include "pkg/base/clock.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

namespace oidc {
namespace {

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "60s" is caught by the end test;
  // empty and overflowing texts are caught by `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// An IMF-fixdate (RFC 9110 §5.6.7), the form HTTP dates are sent in.
std::optional<std::time_t> HttpDate(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the host's time zone has no influence.
  return ::timegm(&tm);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// "public, max-age=600" with an Age of 100 gives 500 s; with an Age of 700 the result is held at
// zero. An unreadable Age counts as 0.
std::chrono::seconds FreshnessLifetime(std::string_view cache_control, std::string_view age, std::string_view expires,
                                       std::string_view date, std::time_t now) {
  std::optional<std::int64_t> max_age;
  const std::string directives = Lower(cache_control);
  std::string_view rest = directives;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view directive = rest.substr(0, comma);
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    while (directive.ends_with(' ')) directive.remove_suffix(1);
    // These win wherever they stand in the list, even after a max-age.
    if (directive == "no-store" || directive == "no-cache") return std::chrono::seconds(0);
    if (directive.starts_with("max-age=")) {
      std::string_view value = directive.substr(8);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The last max-age decides; if its value is unreadable, Expires is used instead.
      max_age = Number(value);
    }
  }
  std::int64_t lifetime = 0;
  if (max_age) {
    lifetime = *max_age - Number(age).value_or(0);
  } else if (const auto expiry = HttpDate(expires)) {
    lifetime = *expiry - HttpDate(date).value_or(now);
  }
  return std::chrono::seconds(std::max<std::int64_t>(lifetime, 0));
}

RemoteKeySet::Kept RemoteKeySet::Current() {
  // The copy shares ownership of the key list, so a caller can go on using it after a refresh has
  // replaced the kept one.
  std::lock_guard lock(mu_);
  return kept_;
}

std::expected<RemoteKeySet::Kept, std::string> RemoteKeySet::Refresh(std::uint64_t seen, bool early) {
  std::unique_lock lock(mu_);
  if (fetching_) {
    const std::uint64_t attempt = attempts_;
    // The counter shows that the fetch seen here has ended. If another has started before this
    // thread wakes, it waits for that one too.
    fetched_.wait(lock, [&] { return !fetching_ && attempts_ != attempt; });
    // An unchanged generation means that the fetch failed, and last_error_ says why.
    if (kept_.generation == seen) return std::unexpected(last_error_);
    return kept_;
  }
  if (kept_.generation != seen) return kept_;
  if (early) {
    const auto now = std::chrono::steady_clock::now();
    if (last_early_fetch_ && now - *last_early_fetch_ < unknown_kid_interval_) {
      return std::unexpected("failed to verify signature: no kept key has the key id, and the last fetch for an "
                             "unknown key id was too recent");
    }
    // Noted before the fetch, so a failed early fetch uses up the interval as well.
    last_early_fetch_ = now;
  }
  // Set before the lock is released, so that later callers wait instead of fetching. Without the
  // release, Current would block for as long as the network takes.
  fetching_ = true;
  lock.unlock();

  std::expected<Kept, std::string> result = std::unexpected(std::string());
  auto answer = Get(jwks_uri_);
  if (!answer) {
    result = std::unexpected("fetching keys: " + answer.error());
  } else if (answer->status != 200) {
    result = std::unexpected("fetching keys: GET " + jwks_uri_ + ": status " + std::to_string(answer->status));
  } else if (auto keys = ParseKeySet(answer->body); !keys) {
    result = std::unexpected("fetching keys: " + keys.error());
  } else {
    const auto lifetime = FreshnessLifetime(answer->Header("cache-control"), answer->Header("age"),
                                            answer->Header("expires"), answer->Header("date"), base::Now());
    // The generation 0 is a placeholder, replaced under the lock below. The steady clock keeps the
    // deadline unmoved when the wall clock is set.
    result = Kept{std::make_shared<const std::vector<JSONWebKey>>(std::move(*keys)), 0,
                  std::chrono::steady_clock::now() + lifetime};
  }

  lock.lock();
  fetching_ = false;
  ++attempts_;
  if (result) {
    // Only a success moves the generation on; after a failure the old keys stay in use.
    result->generation = kept_.generation + 1;
    kept_ = *result;
  } else {
    last_error_ = result.error();
  }
  fetched_.notify_all();
  return result;
}

std::expected<void, std::string> RemoteKeySet::Verify(std::string_view algorithm, std::string_view kid,
                                                      std::string_view input, std::string_view signature) {
  auto verifies = [&](const Keys& keys) {
    // Several keys may share a key id, so each match is tried until one verifies. A null list,
    // before the first successful fetch, verifies nothing.
    return keys && std::ranges::any_of(*keys, [&](const JSONWebKey& k) {
             return (kid.empty() || k.kid == kid) && VerifySignature(algorithm, k.key, input, signature);
           });
  };
  Kept kept = Current();
  if (verifies(kept.keys)) return {};
  const bool early = kept.keys && std::chrono::steady_clock::now() < kept.fresh_until;
  // The set is still fresh and has a key to try, so the signature is at fault and a fetch is not
  // worth making. `early` also guarantees that the list is not null.
  if (early && (kid.empty() || std::ranges::any_of(*kept.keys, [&](const JSONWebKey& k) { return k.kid == kid; }))) {
    return std::unexpected("failed to verify signature: no kept key verifies it");
  }
  auto fresh = Refresh(kept.generation, early);
  if (!fresh) return std::unexpected(fresh.error());
  if (verifies(fresh->keys)) return {};
  return std::unexpected("failed to verify signature: no key of the provider's key set verifies it");
}

}  // namespace oidc
