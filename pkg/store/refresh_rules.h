// The rules of a refresh every RecordStore applies, written once: what a
// presented token's record (or its absence) means for a request, and the
// token that replaces it.
#ifndef LANYARD_PKG_STORE_REFRESH_RULES_H_
#define LANYARD_PKG_STORE_REFRESH_RULES_H_

#include "pkg/store/record_store.h"
#include "pkg/store/records.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace store {

// A refresh token's hash is the lower-case hex of a SHA-256.
bool GoodRefreshHash(std::string_view hash);

// What `request` finds in `found`, the record of its token (none when there
// is none), in the order UseRefreshToken gives. kRotated means it may rotate.
RefreshUse CheckRefresh(const std::optional<RefreshToken>& found, const RefreshRequest& request);

// The live token that replaces `spent` for `request`.
RefreshToken NextRefreshToken(const RefreshToken& spent, const RefreshRequest& request);

// Whether the sweep deletes `token` at `now`.
bool RefreshTokenGone(const RefreshToken& token, std::int64_t now);

}  // namespace store

#endif  // LANYARD_PKG_STORE_REFRESH_RULES_H_
