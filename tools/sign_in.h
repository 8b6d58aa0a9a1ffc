// A device's registration against a running server, as the Platform SSO
// extension makes it: phase one asks the registration route without a code
// and keeps the "state", "nonce" and "pkce" cookies and the provider's
// authorization address; a person signs in there in a browser; phase two
// sends the code and state that the provider handed back, the cookies and
// the device's five parameters to the registration route.
#ifndef LANYARD_TOOLS_SIGN_IN_H_
#define LANYARD_TOOLS_SIGN_IN_H_

#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/http_client.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace device {

struct SignInStart {
  std::string authorization_url;  // where the person signs in
  std::string cookies;            // "state=...; nonce=...; pkce=..." for phase two
  std::string redirect_uri;       // the provider's way back, from the authorization URL
};

// Phase one: GET <base>/register, which must answer 302 with both cookies.
Result<SignInStart> StartRegistration(HttpClient& http, std::string_view base);

// What the provider handed back on its redirect.
struct Callback {
  std::string code;
  std::string state;
};

// The code and state in the query of `address` (the address the browser
// landed on). An "error" there, or no code, fails.
std::expected<Callback, std::string> ParseCallback(std::string_view address);

// RFC 8252 loopback redirection: listens on the host and port of
// `redirect_uri` (http, on 127.0.0.1, [::1] or localhost) for the browser's
// request to its path, answers it with a short page, and returns its code
// and state. Gives up after `timeout`.
std::expected<Callback, std::string> AwaitLoopbackCallback(std::string_view redirect_uri,
                                                           std::chrono::seconds timeout);

// Phase two: GET <base>/register with the code, the state, the device's
// parameters and the cookies; succeeds on 200.
Result<void> CompleteRegistration(HttpClient& http, std::string_view base, const Identity& identity,
                                  const SignInStart& start, const Callback& callback);

}  // namespace device

#endif  // LANYARD_TOOLS_SIGN_IN_H_
