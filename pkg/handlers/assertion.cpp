#include "pkg/handlers/assertion.h"

#include "protocol/embedded_assertion.h"

#include <openssl/crypto.h>

#include <optional>
#include <vector>

namespace handlers {
namespace {

std::unexpected<base::Error> Refused(std::string line) {
  return std::unexpected(base::Error{base::Error::kRefused, "embedded assertion: " + std::move(line)});
}

// The checks of the opened claims against the request that carried them,
// in order; the first that fails refuses.
base::Result<void> CheckClaims(const EncryptedLogins& logins, const protocol::OpenedAssertion& opened,
                               const protocol::IDTokenRequestBody& request, std::int64_t now) {
  const protocol::AssertionClaims& claims = opened.claims;
  const std::string& audience = logins.audience.empty() ? request.ClientID : logins.audience;
  if (opened.apv_nonce != claims.RequestNonce) return Refused("request_nonce is not the one its apv carries");
  if (claims.RequestNonce != request.RequestNonce) return Refused("request_nonce is not the login request's");
  if (claims.Sub != request.Username || (!request.Sub.empty() && claims.Sub != request.Sub)) {
    return Refused("sub is not the login request's user");
  }
  if (claims.Aud != audience) return Refused("aud is not " + audience);
  if (claims.Iat > now + logins.clock_skew.count()) return Refused("iat lies in the future");
  if (claims.Exp <= now) return Refused("expired");
  if (claims.Nonce != request.Nonce) return Refused("nonce is not the login request's");
  return {};
}

}  // namespace

bool SendsEncryptedPassword(const EncryptedLogins& logins, const protocol::IDTokenRequestBody& request) {
  return logins.keys != nullptr && request.GrantType == protocol::kJWTBearerGrant;
}

base::Result<std::string> AssertedPassword(const EncryptedLogins& logins, const protocol::IDTokenRequestBody& request,
                                           std::int64_t now) {
  auto current = logins.keys->Current();
  if (!current) return std::unexpected(current.error());
  auto previous = logins.keys->Previous();
  if (!previous) return std::unexpected(previous.error());
  std::vector<protocol::SigningKey> records = {*std::move(current)};
  if (*previous) records.push_back(**std::move(previous));
  std::vector<protocol::Key> keys;
  std::vector<protocol::AssertionKey> named;
  keys.reserve(records.size());
  for (const protocol::SigningKey& record : records) {
    auto key = record.PrivateKey();
    if (!key) return std::unexpected(base::Error{base::Error::kMalformed, "encryption key " + record.KID + ": " + key.error()});
    keys.push_back(*std::move(key));
    named.push_back({record.KID, &keys.back()});
  }

  auto opened = protocol::OpenEmbeddedAssertion(request.Assertion, named, logins.apv_prefix);
  if (!opened) return std::unexpected(base::Error{base::Error::kRefused, opened.error()});
  std::string password = std::move(opened->claims.Password);
  if (auto checked = CheckClaims(logins, *opened, request, now); !checked) {
    OPENSSL_cleanse(password.data(), password.size());
    return std::unexpected(checked.error());
  }
  return password;
}

}  // namespace handlers
