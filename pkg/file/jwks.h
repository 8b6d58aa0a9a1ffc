// The service signing key record, loaded from the file that the setting
// JWKSFilepath names, or made and stored there when there is no such file.
#ifndef LANYARD_PKG_FILE_JWKS_H_
#define LANYARD_PKG_FILE_JWKS_H_

#include "protocol/jwks.h"

#include <expected>
#include <string>

namespace file {

// Prints "No flat file JWKS stored, creating one" and stores a new key when
// the file does not exist; otherwise prints "jwks file exists. reading" and
// reads it. Errors: the key generation's own, "error creating jwks",
// "error reading file", "error Unmarshal file".
std::expected<protocol::JWKS, std::string> GetJWKS();

}  // namespace file

#endif  // LANYARD_PKG_FILE_JWKS_H_
