// Outbound HTTP over libcurl, for talking to the OpenID provider and the MDM
// server.
//
// Every request is bounded: 10 s to connect, 30 s in all (redirects and
// body included), at most `max_body` bytes of answer body, at most 10
// redirects, and only the http and https schemes, also for redirects. TLS
// peers are verified against the system's trust store.
//
// A GET may instead have its redirects checked one by one
// (`checked_redirects`): at most kMaxCheckedRedirects, each to an https URL
// or to the scheme, host and port of the URL asked for, so that whoever
// answers it cannot turn the request towards a plain-HTTP service elsewhere,
// such as one on this host's loopback.
#ifndef LANYARD_PKG_OIDC_FETCH_H_
#define LANYARD_PKG_OIDC_FETCH_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oidc {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTotalTimeout{30};
inline constexpr std::size_t kMaxAnswerBody = 1 << 20;
inline constexpr int kMaxCheckedRedirects = 5;

struct HttpRequest {
  std::string url;
  std::string form_body;                // POST with this form body when not empty
  std::vector<std::string> headers;     // "Name: value"
  bool follow_redirects = true;
  bool checked_redirects = false;  // with follow_redirects: see above
  std::size_t max_body = kMaxAnswerBody;
};

struct HttpResponse {
  long status = 0;
  // The final answer's header fields, names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of field `name` (lower case), or the empty text.
  std::string Header(std::string_view name) const;
};

// Sends `request`; any status is a response. An error (no connection, TLS
// refused, time limit, body too large, a redirect refused) names the URL and
// the failure.
std::expected<HttpResponse, std::string> Fetch(const HttpRequest& request);

// A URL's scheme, host and port (the scheme's default when it names none),
// in lower case, as libcurl reads them: the host judged from it is the one
// libcurl connects to. Nothing for a URL that libcurl does not take.
struct Origin {
  std::string scheme, host, port;  // an IPv6 host in brackets
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> OriginOf(std::string_view url);

// A GET of `url` with redirects followed.
std::expected<HttpResponse, std::string> Get(std::string url);

// `text` percent-encoded as a form value: every byte but the ASCII letters,
// digits, "-", ".", "_" and "~" as "%XX" (upper case), the blank as "+"
// when `space_as_plus`.
std::string FormEscape(std::string_view text, bool space_as_plus = true);

}  // namespace oidc

#endif  // LANYARD_PKG_OIDC_FETCH_H_
