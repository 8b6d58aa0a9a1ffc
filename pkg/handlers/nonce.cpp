/*
 * Answers nonce requests without blocking a thread. The handler draws random bytes, wraps them in
 * a record and hands it to the store together with a callback that owns the pending response. The
 * callback turns the store's outcome into the nonce or a refusal, so the client sees a nonce only
 * after the store has accepted its record.
 */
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

// Shared by the two refusals that tell the client when to come back; the delay is sent as a whole
// number of seconds.
void Refuse(httpd::ResponseWriter& w, http::status status, std::chrono::seconds retry_after) {
  httpd::Error(w, http::obsolete_reason(status), status);
  w.Header().set(http::field::retry_after, std::to_string(retry_after.count()));
}

}  // namespace

// The limits are copied out of the settings, so only the record store must outlive the handler.
httpd::LaterHandler Nonce(store::RecordStore& records, const settings::Nonces& nonces) {
  const std::size_t most_records = nonces.records;
  // Expired records are deleted once a sweep interval.
  const std::chrono::seconds records_free_after = nonces.sweep_interval;
  return [&records, most_records, records_free_after](const httpd::Request& r, httpd::Later later) {
    base::Println("Request for /nonce");
    httpd::ResponseWriter w;
    std::string bytes(32, '\0');
    // Anything but 1 from RAND_bytes means the buffer can't be used. 32 bytes give a nonce of 44
    // Base64 characters.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
      httpd::Error(w, "bad nonce request", boost::beast::http::status::bad_request);
      return later.Send(w);
    }
    const std::string nonce = protocol::Base64Std(bytes);
    // The record expires 300 seconds, or five minutes, after it is made.
    const store::Nonce record{nonce, "nonce", base::Now() + 300, "", ""};
    // The callback may run after this handler has returned, so it copies the nonce and the client
    // address instead of referring to the request. Moving `later` into it leaves the handler
    // nothing to answer with from here on.
    auto issued = [later = std::move(later), nonce, client = r.remote_addr, most_records, records_free_after](
                      std::expected<void, store::NonceRefusal> outcome) mutable {
      httpd::ResponseWriter answer;
      if (outcome) {
        answer.Write(Marshal(NonceResponse{nonce}));
        return later.Send(answer);
      }
      switch (outcome.error().reason) {
        case store::NonceRefusal::kOverBudget:
          base::Println("too many nonce requests from " + ratelimit::ClientKey(client));
          Refuse(answer, http::status::too_many_requests, outcome.error().retry_after);
          break;
        case store::NonceRefusal::kFull:
          base::Println("nonce records at their limit of " + std::to_string(most_records));
          Refuse(answer, http::status::service_unavailable, records_free_after);
          break;
        case store::NonceRefusal::kFailed:
          base::Println(outcome.error().error.text);
          if (outcome.error().error.kind == store::Error::kUnavailable) AnswerUnavailable(answer);
          break;
      }
      later.Send(answer);
    };
    // Nothing may be sent after this call, since the callback does the answering.
    records.IssueNonce(r.remote_addr, record, most_records, std::move(issued));
  };
}

}  // namespace handlers
