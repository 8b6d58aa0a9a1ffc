// The bounds on the routes of sign-in, registration and enrollment, whose
// handlers wait on peers that any client can make slow (the provider's code
// exchange for a made-up code, an MDM server that is slow to answer):
//   - handler threads of their own, so that however many of these requests
//     hang, logins and key exchanges on the token route find theirs free; a
//     request that finds all of them busy is answered 503 with Retry-After;
//   - a rate limit per client address on the callbacks (a registration with
//     a code, the auth route), each of which starts a code exchange: beyond
//     it the answer is 429 "Too Many Requests" with Retry-After, and the line
//     "too many sign-in callbacks from <client>" is printed.
#ifndef LANYARD_APP_SIGN_IN_LIMIT_H_
#define LANYARD_APP_SIGN_IN_LIMIT_H_

#include "pkg/httpd/handler_threads.h"
#include "pkg/httpd/router.h"
#include "pkg/ratelimit/ratelimit.h"

#include <cstddef>
#include <memory>

namespace app {

class SignInLimit {
 public:
  // `threads` handler threads; `per_minute` callbacks a minute from one
  // client address on average, `burst` at once.
  SignInLimit(std::size_t threads, std::size_t per_minute, std::size_t burst);

  // `options` with the sign-in threads.
  httpd::RouteOptions Options(httpd::RouteOptions options = {}) const;

  // `handler` behind the callback rate limit, counting the requests for
  // which `is_callback` answers true (every request when it is null).
  httpd::Handler Callbacks(httpd::Handler handler, bool (*is_callback)(const httpd::Request&) = nullptr) const;

 private:
  std::shared_ptr<httpd::HandlerThreads> threads_;
  std::shared_ptr<ratelimit::ClientRateLimit> callbacks_;
};

// Whether a registration request is the provider's callback: its query has
// a "code" that is not empty.
bool HasCode(const httpd::Request& r);

}  // namespace app

#endif  // LANYARD_APP_SIGN_IN_LIMIT_H_
