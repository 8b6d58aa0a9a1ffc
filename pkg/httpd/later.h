// The answer to a request that its handler gives after returning, from any
// thread: a handler that would otherwise wait (for a database, say) hands
// the Later to whatever finishes the work, and its I/O thread serves other
// connections meanwhile, with no thread blocked for the request.
//
// Send delivers the answer once; a Later destroyed unsent closes the
// connection without an answer, as a handler that throws does. The
// connection waits for the answer without a time limit of its own: what
// finishes the work keeps the time limits.
#ifndef LANYARD_PKG_HTTPD_LATER_H_
#define LANYARD_PKG_HTTPD_LATER_H_

#include "pkg/httpd/request.h"
#include "pkg/httpd/response_writer.h"

#include <functional>

namespace httpd {

class Later {
 public:
  // Takes the answer, or nothing when the connection is to close.
  using Deliver = std::move_only_function<void(ResponseWriter*)>;

  explicit Later(Deliver deliver) : deliver_(std::move(deliver)) {}
  Later(Later&&) noexcept = default;
  Later& operator=(Later&& other) noexcept {
    if (this != &other) {
      Drop();
      deliver_ = std::move(other.deliver_);
    }
    return *this;
  }
  ~Later() { Drop(); }

  void Send(ResponseWriter& w) {
    if (Deliver deliver = std::exchange(deliver_, nullptr)) deliver(&w);
  }

 private:
  void Drop() {
    if (Deliver deliver = std::exchange(deliver_, nullptr)) deliver(nullptr);
  }

  Deliver deliver_;
};

// Runs on the connection's I/O thread and must not wait: `r` is valid
// during the call only, and the answer goes through the Later.
using LaterHandler = std::function<void(const Request& r, Later later)>;

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_LATER_H_
