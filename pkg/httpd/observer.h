// What a server tells about its work as it goes, for metrics. The server
// calls these on its own threads, many at once; each must be quick, must not
// block and must not throw.
#ifndef LANYARD_PKG_HTTPD_OBSERVER_H_
#define LANYARD_PKG_HTTPD_OBSERVER_H_

#include <chrono>
#include <string_view>

namespace httpd {

class Observer {
 public:
  virtual ~Observer() = default;

  // An accepted connection, from its accept to its close.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;

  // A TLS handshake failed or timed out.
  virtual void TLSHandshakeFailed() = 0;

  // An answer with `status` was written (or failed to be written) for a
  // request to `path`; the path is empty for a request that could not be
  // read. `elapsed` runs from the end of reading the request to the end of
  // writing the answer.
  virtual void RequestAnswered(std::string_view path, unsigned status, std::chrono::steady_clock::duration elapsed) = 0;
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_OBSERVER_H_
