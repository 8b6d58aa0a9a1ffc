#include "pkg/handlers/register.h"

#include "pkg/audit/audit.h"
#include "pkg/file/store.h"
#include "pkg/handlers/sign_in.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/clock.h"
#include "protocol/print.h"


namespace handlers {
namespace {

namespace http = boost::beast::http;

}  // namespace

std::string_view SaveRegistration(httpd::ResponseWriter& w, const PSSORegistration& registration,
                                  const RandomSource& random) {
  if (registration.DeviceUUID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    httpd::Error(w, "Bad Request", http::status::bad_request);
    return "bad_request";
  }
  protocol::Println("Storing device: " + registration.DeviceUUID);

  auto keyExchangeKeyBytes = random(32);
  if (!keyExchangeKeyBytes) {
    protocol::Println(keyExchangeKeyBytes.error());
    httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
    return "error";
  }
  const std::int64_t now = protocol::Now();
  const file::Device newDevice{registration.DeviceUUID,         "pssodevice",
                               registration.DeviceSigningKey,   registration.DeviceEncryptionKey,
                               protocol::Base64Std(*keyExchangeKeyBytes), now};
  const file::KeyID keys[] = {
      {registration.SignKeyID, registration.DeviceUUID, now, registration.DeviceSigningKey},
      {registration.EncKeyID, registration.DeviceUUID, now, registration.DeviceSigningKey},
  };
  // The store checks every name before it writes anything, so a key id
  // that is not standard Base64 leaves no device record behind.
  protocol::Println("Saving signing and encryption keys");
  auto saved = file::Store::Records().SaveDevice(newDevice, keys);
  if (!saved) {
    const bool refused = saved.error().kind == file::Error::kRefused;
    if (!refused) protocol::Println(saved.error().text);
    httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
    return refused ? "bad_request" : "error";
  }
  return "ok";
}

httpd::Handler Register() {
  return [](httpd::ResponseWriter& w, const httpd::Request& r) {
    protocol::Println("Request for /register");
    auto query = httpd::ParseQuery(r.raw_query);
    const httpd::Values values = query ? std::move(*query) : httpd::Values();
    if (httpd::FormValue(values, "code").empty()) {
      protocol::Println("no code. redirecting.");
      return startSignIn(w, r);
    }

    const PSSORegistration registration{
        httpd::FormValue(values, "deviceUUID"), httpd::FormValue(values, "deviceSigningKey"),
        httpd::FormValue(values, "deviceEncryptionKey"), httpd::FormValue(values, "signKeyID"),
        httpd::FormValue(values, "encKeyID"),
    };
    const std::string key_ids = registration.SignKeyID + " " + registration.EncKeyID;
    protocol::Println("checking code to validate token.");
    auto verified = verifyToken(w, r);
    if (!verified) {
      protocol::Println("error verifying token");
      w.WriteHeader(http::status::unauthorized);
      audit::Record({.event = "registration", .result = "unauthorized", .device_id = registration.DeviceUUID,
                     .key_id = key_ids, .client = r.remote_addr});
      return;
    }
    protocol::Println("token valid.");
    audit::Record({.event = "registration",
                   .result = SaveRegistration(w, registration, protocol::RandomBytes),
                   .user = verified->subject,
                   .device_id = registration.DeviceUUID,
                   .key_id = key_ids,
                   .client = r.remote_addr});
  };
}

}  // namespace handlers
