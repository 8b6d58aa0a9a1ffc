/*
 * Decides on refresh tokens without touching a store or a clock: the record and the time come in
 * as arguments. NextRefreshToken is meant for a token that CheckRefresh found kRotated.
 */
#include "pkg/store/refresh_rules.h"

#include <algorithm>

namespace store {

bool GoodRefreshHash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

RefreshUse CheckRefresh(const std::optional<RefreshToken>& found, const RefreshRequest& request) {
  if (!found) return RefreshUse::kUnknown;
  if (found->KeyID != request.key_id) return RefreshUse::kOtherDevice;
  if (found->ClientID != request.client_id) return RefreshUse::kOtherClient;
  if (found->State == kRefreshRevoked) return RefreshUse::kRevoked;
  // Any text but "live" ends here, so an unknown state never rotates.
  if (found->State != kRefreshLive) return RefreshUse::kSpent;
  // The end itself is too late: with Expires 1000, now 1000 is expired.
  if (request.now >= std::min(found->Expires, found->FamilyExpires)) return RefreshUse::kExpired;
  return RefreshUse::kRotated;
}

RefreshToken NextRefreshToken(const RefreshToken& spent, const RefreshRequest& request) {
  RefreshToken next = spent;
  next.Hash = request.next_hash;
  next.Issued = request.now;
  // With now 1000, lifetime 600 and FamilyExpires 1300, this gives 1300.
  next.Expires = std::min(request.now + request.lifetime, spent.FamilyExpires);
  next.State = kRefreshLive;
  return next;
}

bool RefreshTokenGone(const RefreshToken& token, std::int64_t now) {
  // Expires 1000 in a long family: kept through 87400, gone at 87401.
  return std::min(token.FamilyExpires, token.Expires + kRefreshKeptAfterExpiry) < now;
}

}  // namespace store
