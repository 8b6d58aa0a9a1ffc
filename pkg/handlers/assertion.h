// The password of a login that sends it encrypted (an embedded assertion,
// protocol/embedded_assertion.h): a login request whose grant_type is
// urn:ietf:params:oauth:grant-type:jwt-bearer carries no password, but an
// "assertion" sealed to the server's encryption key, whose claims must agree
// with the request that carries it.
#ifndef LANYARD_PKG_HANDLERS_ASSERTION_H_
#define LANYARD_PKG_HANDLERS_ASSERTION_H_

#include "pkg/base/error.h"
#include "pkg/store/signing_keys.h"
#include "protocol/messages.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace handlers {

// How the token endpoint takes encrypted passwords; off while `keys` is
// nullptr, and then a jwt-bearer login is read as any other (it has no
// password, which the directory check refuses).
struct EncryptedLogins {
  store::SigningKeys* keys = nullptr;  // the server's encryption keys: the current and the previous one open
  std::string apv_prefix = "APPLEEMBEDDED";
  std::string audience;  // the assertion's "aud"; empty: the request's client_id
  std::chrono::seconds clock_skew{60};  // how far the assertion's iat may lie ahead of `now`
};

// Whether `request` sends its password encrypted, as `logins` takes it.
bool SendsEncryptedPassword(const EncryptedLogins& logins, const protocol::IDTokenRequestBody& request);

// The password in `request`'s assertion, once it has opened with the
// current or the previous encryption key (by its kid) and passed every check:
// the apv's prefix is `logins.apv_prefix` and its point the key's; the apv's
// nonce is the assertion's request_nonce, which is the request's; the
// assertion's sub is the request's username (and its sub, when it has one);
// its aud is the audience; its iat is not after `now` plus the clock skew;
// its exp is after `now`; its nonce is the request's. kRefused with the line
// that says which check failed (nothing of the assertion's secret);
// kUnavailable when the keys can't be reached now; another kind when they
// can't be read.
base::Result<std::string> AssertedPassword(const EncryptedLogins& logins, const protocol::IDTokenRequestBody& request,
                                           std::int64_t now);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_ASSERTION_H_
