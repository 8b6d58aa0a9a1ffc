/*
 * Sends HTTP requests over one reused libcurl handle and gathers each answer into a Response. The
 * constructor sets what holds for the handle's whole life; Send sets the address, method, cookies
 * and body anew for each request. While curl_easy_perform runs, libcurl hands body chunks to
 * AppendBody and header lines to OnHeader, which both write to the Response local to Send; status
 * and content type are read from the handle afterwards. FormBody serves PostForm and also callers
 * that need an encoded query string.
 */
#include "tools/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace device {
namespace {

constexpr long kTimeoutSeconds = 120;

// Takes in the body up to kMaxResponseBody; past it, ends the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto& response = *static_cast<Response*>(out);
  // The body never grows past the limit, so this subtraction cannot wrap. With 1,048,000 of
  // 1,048,576 bytes held, a chunk of 576 fits and one of 577 does not.
  if (size * count > kMaxResponseBody - response.body.size()) {
    response.oversized = true;
    // A count short of the chunk makes libcurl fail the transfer; the flag lets Send tell this
    // from other failures.
    return 0;
  }
  response.body.append(data, size * count);
  return size * count;
}

void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // A negative char would be undefined for isalnum and a bad index into kHex. A space (0x20)
    // becomes "%20", not '+'.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

}  // namespace

std::string FormBody(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    AppendEncoded(body, name);
    body += '=';
    AppendEncoded(body, value);
  }
  return body;
}

HttpClient::HttpClient(TLSOptions tls) : connect_to_(nullptr) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  curl_ = curl;
  if (curl == nullptr) return;
  if (!tls.connect_to.empty()) {
    connect_to_ = curl_slist_append(nullptr, ("::" + tls.connect_to).c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to_);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  if (!tls.cacert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, tls.cacert.c_str());
  if (tls.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* out) {
  auto& response = *static_cast<Response*>(out);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon != line.npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "location") response.location = value;
    if (name == "set-cookie") response.set_cookies.emplace_back(value);
  }
  return size * count;
}

}  // namespace

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(connect_to_));
}

std::expected<Response, std::string> HttpClient::Get(const std::string& url) { return Send("GET", url, ""); }

std::expected<Response, std::string> HttpClient::PostForm(const std::string& url, const FormFields& fields) {
  return Send("POST", url, FormBody(fields));
}

std::expected<Response, std::string> HttpClient::Send(std::string_view method, const std::string& url,
                                                      std::string_view form_body, std::string_view cookies) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return std::unexpected("cannot set up libcurl");
  Response response;
  const std::string verb(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  const std::string cookie_field(cookies);
  // A null here drops the cookies of an earlier Send.
  curl_easy_setopt(curl, CURLOPT_COOKIE, cookies.empty() ? nullptr : cookie_field.c_str());
  // Reset what an earlier request of this handle set.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" ? nullptr : verb.c_str());
  if (!form_body.empty()) {
    // The size goes first: libcurl copies that many bytes in the next call, which also turns the
    // request into a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, std::string(form_body).c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  // Stopping at the limit shows as a failed transfer too, but status and headers did arrive, so it
  // still counts as a response.
  if (code != CURLE_OK && !response.oversized) return std::unexpected(url + ": " + curl_easy_strerror(code));
  if (response.oversized) response.body.clear();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  const char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) response.content_type = content_type;
  return response;
}

}  // namespace device
