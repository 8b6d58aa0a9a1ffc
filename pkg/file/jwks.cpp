/*
 * Returns the signing key record, making it on first use. A stat call picks the path: a missing
 * file leads to a new key that is saved before it is returned, and anything else goes through a
 * cache shared by all calls.
 */
#include "pkg/file/jwks.h"

#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/record_cache.h"
#include "pkg/base/print.h"

#include <sys/stat.h>

#include <cerrno>

namespace file {

std::expected<protocol::JWKS, std::string> GetJWKS() {
  const std::string& path = constants::JWKSFilepath;
  struct stat st;
  const bool found = ::stat(path.c_str(), &st) == 0;
  // Only ENOENT makes a key. Another failure, such as a denied directory, must not lead to
  // replacing a key that may exist.
  if (!found && errno == ENOENT) {
    base::Println("No flat file JWKS stored, creating one");
    auto jwks = protocol::CreateJWKS();
    if (!jwks) {
      base::Println("error making key");
      return jwks;
    }
    if (!Save(*jwks, path)) return std::unexpected(std::string("error creating jwks"));
    return jwks;
  }

  base::Println("jwks file exists. reading");
  // Read on every token request.
  static RecordCache<protocol::JWKS> cache(4);
  // Without a successful stat there is no stamp to pass.
  auto jwks = cache.Load(path, found ? std::optional(StampOf(st)) : std::nullopt);
  if (!jwks && jwks.error().kind == Error::kMalformed) return std::unexpected(std::string("error Unmarshal file"));
  if (!jwks) {
    base::Println("error reading file");
    return std::unexpected(std::string("error reading file"));
  }
  return *std::move(jwks);
}

}  // namespace file
