#include "pkg/handlers/nonce.h"

#include "pkg/handlers/unavailable.h"

#include "pkg/ratelimit/ratelimit.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/print.h"

#include <openssl/rand.h>

namespace handlers {

std::string Marshal(const NonceResponse& response) {
  base::JSONWriter w;
  w.BeginObject().Key("Nonce").String(response.Nonce).EndObject();
  return w.Take();
}

namespace {

namespace http = boost::beast::http;

void Refuse(httpd::ResponseWriter& w, http::status status, std::chrono::seconds retry_after) {
  httpd::Error(w, http::obsolete_reason(status), status);
  w.Header().set(http::field::retry_after, std::to_string(retry_after.count()));
}

}  // namespace

httpd::Handler Nonce(store::RecordStore& records, const settings::Nonces& nonces) {
  const std::size_t most_records = nonces.records;
  // Expired records are deleted once a sweep interval.
  const std::chrono::seconds records_free_after = nonces.sweep_interval;
  return [&records, most_records, records_free_after](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for /nonce");
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
      return httpd::Error(w, "bad nonce request", boost::beast::http::status::bad_request);
    }
    const std::string nonce = protocol::Base64Std(bytes);
    const store::Nonce record{nonce, "nonce", base::Now() + 300, "", ""};
    if (auto issued = records.IssueNonce(r.remote_addr, record, most_records); !issued) {
      switch (issued.error().reason) {
        case store::NonceRefusal::kOverBudget:
          base::Println("too many nonce requests from " + ratelimit::ClientKey(r.remote_addr));
          return Refuse(w, http::status::too_many_requests, issued.error().retry_after);
        case store::NonceRefusal::kFull:
          base::Println("nonce records at their limit of " + std::to_string(most_records));
          return Refuse(w, http::status::service_unavailable, records_free_after);
        case store::NonceRefusal::kFailed:
          base::Println(issued.error().error.text);
          if (issued.error().error.kind == store::Error::kUnavailable) AnswerUnavailable(w);
          return;
      }
    }
    w.Write(Marshal(NonceResponse{nonce}));
  };
}

}  // namespace handlers
