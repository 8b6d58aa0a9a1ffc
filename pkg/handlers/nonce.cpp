#include "pkg/handlers/nonce.h"

#include "pkg/file/store.h"
#include "protocol/base64.h"
#include "protocol/json.h"
#include "protocol/print.h"

#include <openssl/rand.h>

#include <ctime>

namespace handlers {

std::string Marshal(const NonceResponse& response) {
  protocol::JSONWriter w;
  w.BeginObject().Key("Nonce").String(response.Nonce).EndObject();
  return w.Take();
}

httpd::Handler Nonce() {
  return [](httpd::ResponseWriter& w, const httpd::Request&) {
    protocol::Println("Request for /nonce");
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
      return httpd::Error(w, "bad nonce request", boost::beast::http::status::bad_request);
    }
    const std::string nonce = protocol::Base64Std(bytes);
    const file::Nonce record{nonce, "nonce", std::time(nullptr) + 300, "", ""};
    if (auto saved = file::Store::Records().PutNonce(record); !saved) {
      protocol::Println(saved.error().text);
      return;
    }
    w.Write(Marshal(NonceResponse{nonce}));
  };
}

}  // namespace handlers
