#include "pkg/handlers/register.h"

#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/file/records.h"
#include "pkg/handlers/sign_in.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/print.h"

#include <ctime>

namespace handlers {
namespace {

namespace http = boost::beast::http;

void InternalError(httpd::ResponseWriter& w) {
  httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
}

// Saves the key record for `key_id` under KeyPath; false once it has
// answered the failure.
bool SaveKey(httpd::ResponseWriter& w, const PSSORegistration& registration, const std::string& key_id) {
  const file::KeyID record{key_id, registration.DeviceUUID, std::time(nullptr), registration.DeviceSigningKey};
  const std::optional<std::string> name = file::KeyFileName(key_id);
  if (!name) {
    InternalError(w);
    return false;
  }
  if (auto saved = file::Save(record, file::Join(constants::KeyPath, *name)); !saved) {
    protocol::Println(saved.error());
    InternalError(w);
    return false;
  }
  return true;
}

}  // namespace

httpd::Handler Register() {
  return [](httpd::ResponseWriter& w, const httpd::Request& r) {
    protocol::Println("Request for /register");
    auto query = httpd::ParseQuery(r.raw_query);
    const httpd::Values values = query ? std::move(*query) : httpd::Values();
    if (httpd::FormValue(values, "code").empty()) {
      protocol::Println("no code. redirecting.");
      return startSignIn(w, r);
    }

    protocol::Println("checking code to validate token.");
    if (auto verified = verifyToken(w, r); !verified) {
      protocol::Println("error verifying token");
      w.WriteHeader(http::status::unauthorized);
      return;
    }
    protocol::Println("token valid.");

    const PSSORegistration registration{
        httpd::FormValue(values, "deviceUUID"), httpd::FormValue(values, "deviceSigningKey"),
        httpd::FormValue(values, "deviceEncryptionKey"), httpd::FormValue(values, "signKeyID"),
        httpd::FormValue(values, "encKeyID"),
    };
    if (registration.DeviceUUID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return httpd::Error(w, "Bad Request", http::status::bad_request);
    }
    protocol::Println("Storing device: " + registration.DeviceUUID);

    auto keyExchangeKeyBytes = protocol::RandomBytes(32);
    if (!keyExchangeKeyBytes) {
      protocol::Println(keyExchangeKeyBytes.error());
      return InternalError(w);
    }
    const file::Device newDevice{registration.DeviceUUID,         "pssodevice",
                                 registration.DeviceSigningKey,   registration.DeviceEncryptionKey,
                                 protocol::Base64Std(*keyExchangeKeyBytes), std::time(nullptr)};
    if (auto saved = file::Save(newDevice, file::Join(constants::DeviceFilePath, file::DeviceFileName(newDevice.Device)));
        !saved) {
      protocol::Println(saved.error());
      return InternalError(w);
    }
    protocol::Println("Saving signing and encryption keys");
    if (!SaveKey(w, registration, registration.SignKeyID)) return;
    SaveKey(w, registration, registration.EncKeyID);
  };
}

}  // namespace handlers
