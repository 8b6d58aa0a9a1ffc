/*
 * Talks to a loopback port over a blocking socket and turns the bytes that come back into a
 * Response. Bytes received beyond one answer stay in pending_, where the reading methods look
 * before they turn to the socket, so several answers can be read in turn from one connection.
 * Exchange is the one-shot path: connect, send, read until the close, parse.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // The sizes must be equal first: strncasecmp looks at name.size() characters only, so
    // "Content" would otherwise match "Content-Length".
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

int Response::Count(std::string_view name) const {
  int count = 0;
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) ++count;
  }
  return count;
}

Connection::Connection(int port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Port 0 lets the system pick the local port; `source` replaces only the address.
  sockaddr_in from = Loopback(0);
  sockaddr_in address = Loopback(port);
  if ((source != nullptr && (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                             ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

int Connection::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, sending to a closed connection returns an error instead of raising
    // SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::Readable(std::chrono::milliseconds timeout) {
  // Bytes left from an earlier read are no longer in the socket, so poll would not report them.
  if (!pending_.empty()) return true;
  pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<Response> Connection::ReadResponse(bool head) {
  // False on a close, an error or the receive time-out alike, so an answer cut short yields
  // nothing.
  auto fill = [this] {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  // `end` is where the blank line's four bytes begin: for "HTTP/1.1 200 OK\r\n\r\n" it is 15, and
  // the header takes 19 bytes.
  auto response = ParseResponse(std::string_view(pending_).substr(0, end + 4));
  if (!response) return std::nullopt;
  std::size_t length = 0;
  // The answer to a HEAD request may carry a Content-Length without a body; counting it would wait
  // for bytes that never come.
  if (!head) {
    if (auto field = response->Header("Content-Length")) length = std::stoul(*field);
  }
  while (pending_.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  response->body = pending_.substr(end + 4, length);
  // Only this answer is removed; what follows it belongs to the next read.
  pending_.erase(0, end + 4 + length);
  return response;
}

std::string Connection::ReadToEnd() {
  std::string all = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

bool Connection::AtEnd(std::chrono::milliseconds within) {
  if (!pending_.empty()) return false;
  pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = ::poll(&readable, 1, static_cast<int>(within.count()))) < 0 && errno == EINTR) {
  }
  char byte;
  // recv gives 0 only for an orderly close here; a reset gives -1 and further data gives 1.
  return ready == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

std::optional<Response> ParseResponse(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Response response;
  // Keeps the line end of the last header line, so that each line, the last included, is found by
  // the same search and the loop ends on an empty `head`.
  std::string_view head = raw.substr(0, end + 2);
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // The prefix takes 9 characters and the status code 3, so a shorter line than 12 can't hold
  // both.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  response.status = std::stoi(std::string(status_line.substr(9, 3)));
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(": ");
    // One line without a colon and space makes the whole answer unparsable.
    if (colon == std::string_view::npos) return std::nullopt;
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    head.remove_prefix(line_end + 2);
  }
  response.body = raw.substr(end + 4);
  return response;
}

std::optional<Response> Exchange(int port, std::string_view request, const char* source) {
  Connection connection(port, source);
  if (!connection.connected() || !connection.Send(request)) return std::nullopt;
  return ParseResponse(connection.ReadToEnd());
}

std::string Request(std::string_view method, std::string_view target, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

}  // namespace testing_support
