// A small HTTP/1.1 client over libcurl, for the device side. One client keeps
// its connection alive between requests; use one client per thread.
#ifndef LANYARD_TOOLS_HTTP_CLIENT_H_
#define LANYARD_TOOLS_HTTP_CLIENT_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace device {

struct TLSOptions {
  std::string cacert;     // trust this CA file (PEM) instead of the system's
  bool insecure = false;  // accept any server certificate (self-signed test servers)
  // Connect here instead ("HOST:PORT", IPv6 addresses in brackets) whatever
  // host a URL names; the URL's host is still the name TLS verifies.
  std::string connect_to = {};
};

// The most of an answer's body that a client takes in.
inline constexpr std::size_t kMaxResponseBody = 1 << 20;

struct Response {
  long status = 0;
  std::string content_type;  // empty when the answer has none
  std::string body;
  bool oversized = false;  // the body passed kMaxResponseBody; it was cut off and is left empty
  std::string location;                  // the Location field, when any
  std::vector<std::string> set_cookies;  // the Set-Cookie fields, in order
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// `fields` as an application/x-www-form-urlencoded body: names and values
// percent-encoded, all but the unreserved characters of RFC 3986.
std::string FormBody(const FormFields& fields);

class HttpClient {
 public:
  explicit HttpClient(TLSOptions tls = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a response; an error means no response came (connection,
  // TLS, time-out after 120 s).
  std::expected<Response, std::string> Get(const std::string& url);
  std::expected<Response, std::string> PostForm(const std::string& url, const FormFields& fields);
  // A request with any method; a non-empty body goes out as a form, a
  // non-empty `cookies` ("name=value; name=value") as the Cookie field.
  // Redirects are not followed.
  std::expected<Response, std::string> Send(std::string_view method, const std::string& url,
                                            std::string_view form_body, std::string_view cookies = {});

 private:
  void* curl_;        // CURL*
  void* connect_to_;  // curl_slist*
};

}  // namespace device

#endif  // LANYARD_TOOLS_HTTP_CLIENT_H_
