// Device registration, in two phases on one path. Without a "code" in the
// query the request starts a sign-in at the upstream provider (cookies and a
// 302). With one, the provider's callback is verified and the device's keys,
// taken from the query ("deviceUUID", "deviceSigningKey",
// "deviceEncryptionKey", "signKeyID", "encKeyID"), are stored as a device
// record and two key records, each key record holding the signing key. The
// device record keeps the "iss" and "sub" of the provider's ID token: the
// account that owns the device.
//
// Both keys must be P-256 public keys in PEM, and each key id the standard
// Base64 of the SHA-256 of its key's uncompressed point (65 bytes), as a Mac
// computes it. A registration may replace only records of its own account:
// the device record, and the key records of its key ids, together with the
// device records these name. Records without an owner (from before devices
// had owners) are taken over by the registration that replaces them; the
// same account registering again (new keys after a reset) replaces its own;
// a key id of another device of the same account moves to this one.
//
// Answers: 401 when the callback does not verify; 400 "Bad Request" for a
// device identifier holding "/" or NUL, or a key that is no P-256 public key
// or does not match its key id (the reason is logged); 403 "Forbidden" when
// a record to replace belongs to another account (one line naming the device
// ids is logged); 500 "Internal Server Error" when no random key-exchange
// key can be drawn, a record to replace can't be read, or a record can't be
// saved (the records saved before stay); and 200 with an empty body once all
// three records are saved. Nothing is written unless the answer is 200 or a
// save fails part-way.
//
// Each callback (a request with a code) is written to the audit log: event
// "registration", the signed-in subject once verified, the device id, the
// signing and encryption key ids separated by a blank, and a result of "ok",
// "unauthorized" (401), "bad_request" (400), "forbidden" (403) or "error".
#ifndef LANYARD_PKG_HANDLERS_REGISTER_H_
#define LANYARD_PKG_HANDLERS_REGISTER_H_

#include "pkg/audit/audit.h"
#include "pkg/handlers/sign_in.h"
#include "pkg/httpd/router.h"
#include "pkg/oidc/id_token.h"
#include "pkg/store/record_store.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace handlers {

// The registration request, from the query.
struct PSSORegistration {
  std::string DeviceUUID;           // "deviceUUID"
  std::string DeviceSigningKey;     // "deviceSigningKey", PEM
  std::string DeviceEncryptionKey;  // "deviceEncryptionKey", PEM
  std::string SignKeyID;            // "signKeyID", standard Base64
  std::string EncKeyID;             // "encKeyID", standard Base64
};

// `records`, `sign_in` and `trail` must outlive the handler.
httpd::Handler Register(store::RecordStore& records, const SignInClient& sign_in, const audit::Trail& trail);

// `n` bytes from a random source, or why it could not deliver them.
using RandomSource = std::function<std::expected<std::string, std::string>(std::size_t n)>;

// The second phase after a verified callback: stores `registration` in
// `records` for the account of `owner` (its issuer and subject) with a
// key-exchange key of 32 bytes from `random` and answers as above (200 by
// writing nothing). Logs "Storing device: <id>", then what the store logs
// for the device record, "Saving signing and encryption keys", and what it
// logs for the key records. A source that fails is logged and answered 500
// "Internal Server Error" before anything is written. Returns the audit
// result.
std::string_view SaveRegistration(httpd::ResponseWriter& w, store::RecordStore& records,
                                  const PSSORegistration& registration, const oidc::IDToken& owner,
                                  const RandomSource& random);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_REGISTER_H_
