#include "pkg/handlers/enrollment_tokens.h"

#include "pkg/handlers/sign_in.h"
#include "protocol/openssl_util.h"

#include <algorithm>

namespace handlers {
namespace {

constexpr std::size_t kTokenBytes = 32;

// The token's SHA-256, or nothing when OpenSSL fails.
std::string Digest(std::string_view token) { return protocol::openssl::SHA256(token).value_or(""); }

}  // namespace

std::expected<std::string, std::string> EnrollmentTokens::Issue(std::int64_t now) {
  auto token = RandomString(kTokenBytes);
  if (!token) return token;
  std::string digest = Digest(*token);
  if (digest.empty()) return std::unexpected("cannot digest the access token");
  std::lock_guard lock(mu_);
  if (expiry_by_digest_.size() >= capacity_) {
    std::erase_if(expiry_by_digest_, [now](const auto& entry) { return entry.second <= now; });
  }
  if (!expiry_by_digest_.empty() && expiry_by_digest_.size() >= capacity_) {
    expiry_by_digest_.erase(std::ranges::min_element(expiry_by_digest_, {}, [](const auto& e) { return e.second; }));
  }
  expiry_by_digest_[std::move(digest)] = now + kLifetime.count();
  return token;
}

bool EnrollmentTokens::Spend(std::string_view token, std::int64_t now) {
  const std::string digest = Digest(token);
  std::lock_guard lock(mu_);
  const auto it = expiry_by_digest_.find(digest);
  if (digest.empty() || it == expiry_by_digest_.end()) return false;
  const bool live = now < it->second;
  expiry_by_digest_.erase(it);
  return live;
}

}  // namespace handlers
