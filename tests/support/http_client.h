// A raw HTTP/1.1 client over plain sockets, for looking at answers byte for
// byte: nothing is added to what the test sends, nothing taken from what the
// server answers.
#ifndef LANYARD_TESTS_SUPPORT_HTTP_CLIENT_H_
#define LANYARD_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  // The value of the first field named `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  int Count(std::string_view name) const;
};

// One connection to 127.0.0.1:port, from the loopback address `source`
// ("127.0.0.2", ...) when given. Reads give up after 10 seconds, so that a
// server that never answers fails the test instead of hanging it.
class Connection {
 public:
  explicit Connection(int port, const char* source = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int local_port() const;
  bool Send(std::string_view bytes);

  // Reads one answer, its body by Content-Length (none when `head`).
  std::optional<Response> ReadResponse(bool head = false);
  // Everything until the server closes the connection (or the read time-out).
  std::string ReadToEnd();
  // Whether the server closes the connection (an orderly close, not a
  // reset) within `within`, sending nothing more.
  bool AtEnd(std::chrono::milliseconds within = std::chrono::seconds(5));
  // Whether the server sends something (or closes) within `timeout`.
  bool Readable(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Splits a complete answer: everything after the header is the body.
std::optional<Response> ParseResponse(std::string_view raw);

// Sends `request` (which should ask for "Connection: close") on a new
// connection (from the loopback address `source` when given, as Connection)
// and parses everything the server sends back.
std::optional<Response> Exchange(int port, std::string_view request, const char* source = nullptr);

// A request for `target` with Host and "Connection: close" and, when `body`
// is not empty, a form content type and Content-Length.
std::string Request(std::string_view method, std::string_view target, std::string_view body = {});

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_HTTP_CLIENT_H_
