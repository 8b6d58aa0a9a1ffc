/*
 * Sends HTTP requests through libcurl and parses URLs into origins. Fetch picks one of two ways: a
 * single Transfer in which libcurl follows redirects or none are followed, or a loop that performs
 * one hop at a time and checks each target before going there. Transfer creates a fresh handle per
 * call, and the OnHeader and OnBody callbacks fill an Answer on its stack. Failures come back as
 * texts that name the method and URL.
 */
#include "pkg/oidc/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace oidc {
namespace {

constexpr long kMaxRedirects = 10;

struct Answer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
};

// Checks the size before appending, so the body never grows past the limit. With a limit of 10 and
// 6 bytes held, 4 more are accepted and 5 end the transfer. The flag lets Transfer tell this apart
// from other failures.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  if (answer->response.body.size() + n > answer->max_body) {
    answer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  answer->response.body.append(data, n);
  return n;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Header lines arrive with their line ending, which is why CR and LF are removed at this end
  // only.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Keeps the header fields of the last answer only: a status line (of a
// redirect, or of an interim 1xx answer) starts them anew.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = static_cast<Answer*>(user)->response.headers;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != line.npos) {
    std::string name(line.substr(0, colon));
    // The conversion to unsigned char matters: std::tolower is undefined for negative values other
    // than EOF, and a plain char may be negative.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One transfer's answer and, when it is a redirect that was not followed,
// where it points (absolute).
struct Hop {
  HttpResponse response;
  std::string location;
};

// Sends `request` to `url`, libcurl following redirects itself when
// `follow`, all within `deadline`.
std::expected<Hop, std::string> Transfer(const HttpRequest& request, const std::string& url, bool follow,
                                         std::chrono::steady_clock::time_point deadline) {
  const std::string what = (request.form_body.empty() ? "GET " : "POST ") + url;
  // Rounds up so that a remaining 0.4 ms becomes 1 and not 0, which libcurl would take as no time
  // limit. An exhausted deadline is reported as a timeout without sending anything.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::unexpected(what + ": " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(what + ": cannot set up libcurl");

  Answer answer;
  answer.max_body = request.max_body;
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& header : request.headers) {
    // Appending returns the head of the list, which is the same pointer once the list has an
    // entry. Ownership is therefore released before the reset, which would otherwise free the list
    // it is about to hold. On failure the old list is still owned and gets freed.
    curl_slist* list = curl_slist_append(headers.get(), header.c_str());
    if (list == nullptr) return std::unexpected(what + ": out of memory");
    (void)headers.release();
    headers.reset(list);
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits both the first address and any redirect libcurl follows to these two schemes.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
  // Covers the whole transfer, including redirects that libcurl follows itself, so the caller's
  // deadline holds for them as well.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.form_body.empty()) {
    // libcurl does not copy the body, it keeps the pointer; `request` outlives the transfer, so
    // that holds. The explicit size stops libcurl from measuring the text up to its first null
    // byte. Setting the fields also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.form_body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.form_body.c_str());
  }
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    if (answer.too_large) {
      return std::unexpected(what + ": answer body larger than " + std::to_string(request.max_body) + " bytes");
    }
    return std::unexpected(what + ": " + curl_easy_strerror(code));
  }
  Hop hop;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.response.status);
  hop.response = std::move(answer.response);
  const char* location = nullptr;
  // libcurl gives the absolute address it would have gone to, or null when the answer is no
  // redirect. The text belongs to the handle, so it is copied into the hop before the handle is
  // cleaned up.
  if (!follow && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.location = location;
  }
  return hop;
}

}  // namespace

std::optional<Origin> OriginOf(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                           std::pair{CURLUPART_PORT, &origin.port}}) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = value;
    curl_free(value);
    std::ranges::transform(*out, out->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return origin;
}

// Compares exactly against names that OnHeader stored in lower case, so `name` must be lower case
// too. The first match wins, and a missing field gives an empty text.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return value;
  }
  return {};
}

std::string FormEscape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up index the hex table correctly: 0xC3 splits into 12 and
    // 3 and becomes "%C3". A space becomes "+" or "%20", depending on the flag.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::expected<HttpResponse, std::string> Fetch(const HttpRequest& request) {
  static std::once_flag global;
  // Global set-up must happen once, before the first handle is created, even when several threads
  // fetch at the same time.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // One deadline is shared by all hops, so a chain of slow redirects cannot stretch the total
  // time.
  const auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  if (!request.follow_redirects || !request.checked_redirects) {
    auto hop = Transfer(request, request.url, request.follow_redirects, deadline);
    if (!hop) return std::unexpected(std::move(hop.error()));
    return std::move(hop->response);
  }
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto hop = Transfer(request, url, /*follow=*/false, deadline);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (hop->location.empty()) return std::move(hop->response);
    // Tested only after a hop has answered with another redirect, so up to kMaxCheckedRedirects +
    // 1 requests are sent.
    if (redirects == kMaxCheckedRedirects) {
      return std::unexpected("GET " + request.url + ": more than " + std::to_string(kMaxCheckedRedirects) +
                             " redirects");
    }
    // The target is compared with the origin first asked for, not with the previous hop. A plain
    // http provider may thus redirect within itself, while going from https to http is refused
    // even on the same host.
    const std::optional<Origin> from = OriginOf(request.url), to = OriginOf(hop->location);
    if (!from || !to || (to->scheme != "https" && *to != *from)) {
      return std::unexpected("GET " + request.url + ": redirect refused, neither https nor to the same origin");
    }
    url = std::move(hop->location);
  }
}

std::expected<HttpResponse, std::string> Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return Fetch(request);
}

}  // namespace oidc
