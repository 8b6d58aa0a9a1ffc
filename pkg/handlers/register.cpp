/*
 * Registers a device's keys for the account that signed in. A request without a code is sent to
 * the provider; the callback that returns with one is verified first, and its ID token then names
 * the owner of the records. SaveRegistration checks the device id and both keys, draws a
 * key-exchange key and makes a single store call, so a request refused by those checks leaves the
 * store untouched. Its return value becomes the result in the audit entry.
 */
#include "pkg/handlers/register.h"

#include "pkg/handlers/unavailable.h"

#include "pkg/audit/audit.h"
#include "pkg/handlers/sign_in.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"
#include "protocol/key.h"
#include "pkg/base/print.h"

#include <optional>
#include <tuple>

namespace handlers {
namespace {

namespace http = boost::beast::http;

// Why the device key `pem` can't be registered under `key_id`, if it can't.
std::optional<std::string> RefusedKey(std::string_view pem, std::string_view key_id) {
  auto key = protocol::ECPublicKeyFromPEM(pem);
  if (!key) return key.error();
  // The id is computed from the key itself and then compared, so a request can't file a key under
  // an id that belongs to a different one.
  auto id = protocol::DeviceKeyID(*key);
  if (!id) return "not a P-256 key";
  if (*id != key_id) return "its key id is " + *id + ", not " + std::string(key_id);
  return std::nullopt;
}

}  // namespace

std::string_view SaveRegistration(httpd::ResponseWriter& w, store::RecordStore& records,
                                  const PSSORegistration& registration, const oidc::IDToken& owner,
                                  const RandomSource& random) {
  // The length 2 is given explicitly because a view made from the bare literal would end at the
  // NUL and search for "/" alone.
  if (registration.DeviceUUID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    httpd::Error(w, "Bad Request", http::status::bad_request);
    return "bad_request";
  }
  // The tuples hold pointers, so the PEM texts and ids are not copied. Both keys pass through the
  // loop before anything is stored, and the first one refused ends the request.
  for (const auto& [what, pem, key_id] :
       {std::tuple{"signing", &registration.DeviceSigningKey, &registration.SignKeyID},
        std::tuple{"encryption", &registration.DeviceEncryptionKey, &registration.EncKeyID}}) {
    if (auto refused = RefusedKey(*pem, *key_id)) {
      base::Println("device " + registration.DeviceUUID + ": " + what + " key refused: " + *refused);
      httpd::Error(w, "Bad Request", http::status::bad_request);
      return "bad_request";
    }
  }
  base::Println("Storing device: " + registration.DeviceUUID);

  // Drawn before the store is called, so a failing random source leaves no partly saved device.
  auto keyExchangeKeyBytes = random(32);
  if (!keyExchangeKeyBytes) {
    base::Println(keyExchangeKeyBytes.error());
    httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
    return "error";
  }
  // One timestamp serves the device record and both key records, so they agree exactly.
  const std::int64_t now = base::Now();
  // The members are filled by position and many are strings, so two swapped values would still
  // compile. Keep the order in step with store::Device.
  const store::Device newDevice{registration.DeviceUUID,         "pssodevice",
                               registration.DeviceSigningKey,   registration.DeviceEncryptionKey,
                               protocol::Base64Std(*keyExchangeKeyBytes), now,
                               owner.issuer,                    owner.subject};
  const store::KeyID keys[] = {
      {registration.SignKeyID, registration.DeviceUUID, now, registration.DeviceSigningKey},
      {registration.EncKeyID, registration.DeviceUUID, now, registration.DeviceSigningKey},
  };
  // The store checks every name and owner before it writes anything.
  auto saved = records.RegisterDevice(newDevice, keys, [] { base::Println("Saving signing and encryption keys"); });
  // Two kinds of store error get their own answer and audit result; all others become 500 and
  // "error". The store's text goes to the log, not to the client.
  if (!saved) {
    base::Println(saved.error().text);
    if (saved.error().kind == store::Error::kForbidden) {
      httpd::Error(w, "Forbidden", http::status::forbidden);
      return "forbidden";
    }
    if (saved.error().kind == store::Error::kUnavailable) {
      AnswerUnavailable(w);
      return "unavailable";
    }
    httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
    return "error";
  }
  return "ok";
}

httpd::Handler Register(store::RecordStore& records, const SignInClient& sign_in, const audit::Trail& trail) {
  return [&records, &sign_in, &trail](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for /register");
    auto query = httpd::ParseQuery(r.raw_query);
    // A query that can't be parsed leaves no values, so the request counts as having no code and
    // starts a sign-in.
    const httpd::Values values = query ? std::move(*query) : httpd::Values();
    if (httpd::FormValue(values, "code").empty()) {
      base::Println("no code. redirecting.");
      return sign_in.Start(w, r);
    }

    // Filled by position from five strings, so the order must follow PSSORegistration. It is built
    // before the verification so that a failed callback can still be audited with its device and
    // key ids.
    const PSSORegistration registration{
        httpd::FormValue(values, "deviceUUID"), httpd::FormValue(values, "deviceSigningKey"),
        httpd::FormValue(values, "deviceEncryptionKey"), httpd::FormValue(values, "signKeyID"),
        httpd::FormValue(values, "encKeyID"),
    };
    const std::string key_ids = registration.SignKeyID + " " + registration.EncKeyID;
    base::Println("checking code to validate token.");
    auto verified = sign_in.Verify(w, r);
    if (!verified) {
      base::Println("error verifying token");
      // The answer has no body. Verify has already added its cookie fields to the response by this
      // point.
      w.WriteHeader(http::status::unauthorized);
      trail.Record({.event = "registration", .result = "unauthorized", .device_id = registration.DeviceUUID,
                    .key_id = key_ids, .client = r.remote_addr});
      return;
    }
    base::Println("token valid.");
    // The save runs while the entry is being built, so the answer is settled before the entry is
    // recorded. The results are string literals, so the returned view stays valid.
    trail.Record({.event = "registration",
                  .result = SaveRegistration(w, records, registration, *verified, protocol::RandomBytes),
                  .user = verified->subject,
                  .device_id = registration.DeviceUUID,
                  .key_id = key_ids,
                  .client = r.remote_addr});
  };
}

}  // namespace handlers
