/*
 * Takes a device through browser sign-in registration in three steps. StartRegistration fetches
 * the provider's address and the cookies; the code and state then come either from an address
 * passed to ParseCallback or from a one-shot local HTTP listener, AwaitLoopbackCallback, both
 * ending in CallbackOf; CompleteRegistration sends them with the device's keys. The SignInStart of
 * the first step must be kept until the last, since its cookies go back with the code.
 */
#include "tools/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace device {
namespace {

// Closes its descriptor at the end of its scope, which covers every early return and each continue
// in the accept loop; a negative one is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The first value of `name` in the query of `url`, decoded.
std::string QueryValue(const boost::urls::url_view& url, std::string_view name) {
  auto it = url.params().find(name);
  return it == url.params().end() ? std::string() : std::string((*it).value);
}

std::expected<Callback, std::string> CallbackOf(const boost::urls::url_view& url) {
  // Looked at before the code, so a refusal such as "error=access_denied" is reported as such and
  // not as a missing code.
  if (const std::string error = QueryValue(url, "error"); !error.empty()) {
    return std::unexpected("the provider answered with error \"" + error + "\"");
  }
  Callback callback{QueryValue(url, "code"), QueryValue(url, "state")};
  if (callback.code.empty()) return std::unexpected("no code in the address");
  return callback;
}

}  // namespace

Result<SignInStart> StartRegistration(HttpClient& http, std::string_view base) {
  auto answer = http.Get(std::string(base) + "/register");
  if (!answer) return std::unexpected(Failure{Failure::kTransport, answer.error()});
  if (answer->status != 302 || answer->location.empty()) {
    return std::unexpected(Failure{Failure::kTransport, "registration start answered " + std::to_string(answer->status) +
                                                            ", not a redirect to the provider"});
  }
  SignInStart start{answer->location, "", ""};
  for (const std::string& cookie : answer->set_cookies) {
    // Keeps only name and value: "state=abc; Path=/; HttpOnly" gives "state=abc". Without a ';',
    // find returns npos and the whole field stays.
    const std::string pair = cookie.substr(0, cookie.find(';'));
    if (pair.starts_with("state=") || pair.starts_with("nonce=") || pair.starts_with("pkce=")) {
      start.cookies += (start.cookies.empty() ? "" : "; ") + pair;
    }
  }
  // pkce is optional here; a server that sets none still passes.
  if (start.cookies.find("state=") == std::string::npos || start.cookies.find("nonce=") == std::string::npos) {
    return std::unexpected(Failure{Failure::kBadAnswer, "the registration start set no state and nonce cookies"});
  }
  // An address that does not parse leaves redirect_uri empty and is no error.
  if (auto url = boost::urls::parse_uri(start.authorization_url)) start.redirect_uri = QueryValue(*url, "redirect_uri");
  return start;
}

std::expected<Callback, std::string> ParseCallback(std::string_view address) {
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r' || address.back() == ' ')) {
    address.remove_suffix(1);
  }
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return std::unexpected("not an address: " + std::string(address));
  return CallbackOf(*url);
}

std::expected<Callback, std::string> AwaitLoopbackCallback(std::string_view redirect_uri,
                                                           std::chrono::seconds timeout) {
  auto url = boost::urls::parse_uri(redirect_uri);
  if (!url || url->scheme() != "http" || url->port().empty()) {
    return std::unexpected("the redirect URI " + std::string(redirect_uri) + " is not http with a port");
  }
  // host_address drops the brackets of an IPv6 literal, so "[::1]" compares as "::1".
  const std::string host(url->host_address());
  const bool v6 = host == "::1";
  if (host != "127.0.0.1" && host != "localhost" && !v6) {
    return std::unexpected("the redirect URI " + std::string(redirect_uri) + " is not a loopback address");
  }
  FdCloser listener{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(url->port_number()));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(url->port_number()));
    length = sizeof *a;
  }
  // A failed socket() is caught only here; until then its -1 just makes setsockopt fail.
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, 8) != 0) {
    return std::unexpected("cannot listen on " + host + ":" + std::string(url->port()));
  }
  // One deadline for the whole wait: stray requests do not restart it, and the steady clock
  // ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{listener.fd, POLLIN, 0};
    // poll waits without end on a negative time-out, so the time left is tested first.
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      return std::unexpected("no sign-in came back within " + std::to_string(timeout.count()) + " s");
    }
    FdCloser client{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (client.fd < 0) continue;
    timeval read_limit{10, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers; a peer that reaches 16 KiB without one, or
    // falls silent for 10 s, is judged by what has arrived.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET /path?query HTTP/1.1"
    const std::size_t first = request.find(' ');
    const std::size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
    if (second == std::string::npos) continue;
    // In "GET /cb?code=abc HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4.
    auto target = boost::urls::parse_origin_form(std::string_view(request).substr(first + 1, second - first - 1));
    // Browsers also ask for things like /favicon.ico; those get the 404 and the loop waits on.
    const bool ours = target && target->path() == url->path();
    const std::string page = ours ? "Signed in. Registration continues in lanyard-device; this window may be closed.\n"
                                  : "Not found.\n";
    const std::string answer = std::string(ours ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    (void)!::write(client.fd, answer.data(), answer.size());
    // Copies the values out while request, which target points into, still exists. An "error"
    // answer ends the wait too.
    if (ours) return CallbackOf(*target);
  }
}

Result<void> CompleteRegistration(HttpClient& http, std::string_view base, const Identity& identity,
                                  const SignInStart& start, const Callback& callback) {
  auto signing = PublicKeyPEM(identity.signing);
  auto encryption = PublicKeyPEM(identity.encryption);
  if (!signing || !encryption) {
    return std::unexpected(Failure{Failure::kLocal, signing ? encryption.error() : signing.error()});
  }
  // A PEM holds newlines and may hold '+', '/' and '='; FormBody turns them into %0A, %2B, %2F and
  // %3D, which keeps the query whole.
  const std::string url = std::string(base) + "/register?" +
                          FormBody({{"code", callback.code},
                                    {"state", callback.state},
                                    {"deviceUUID", identity.device},
                                    {"deviceSigningKey", *signing},
                                    {"deviceEncryptionKey", *encryption},
                                    {"signKeyID", identity.signing_key_id},
                                    {"encKeyID", identity.encryption_key_id}});
  auto answer = http.Send("GET", url, "", start.cookies);
  if (!answer) return std::unexpected(Failure{Failure::kTransport, answer.error()});
  if (answer->status != 200) {
    return std::unexpected(Failure{Failure::kTransport, "the registration answered " + std::to_string(answer->status)});
  }
  return {};
}

}  // namespace device
