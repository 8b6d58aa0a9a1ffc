// The test OpenID provider (tests/oidc/provider.mjs): the one the CTest
// fixture "oidc" runs and its static clients, a provider of a test's own with
// the test controls of its key set, and a sign-in at a provider's
// development login without a browser.
#ifndef LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_
#define LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_

#include "tests/support/child_process.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The fixture provider's issuer URL, "http://127.0.0.1:<port>"; empty when
// the fixture is not running.
std::string TestIssuer();

// A client of the provider: its id and secret ("<id>-secret").
struct TestClient {
  std::string id;
  std::string secret() const { return id + "-secret"; }
};
inline const TestClient kBasicClient{"lanyard-basic"};  // client_secret_basic, RS256
inline const TestClient kPostClient{"lanyard-post"};    // client_secret_post, ES256, key "ec-1"
inline const TestClient kPSSClient{"lanyard-pss"};      // client_secret_basic, PS256

// A provider of the test's own on a free loopback port, with its test
// controls; its files in `dir`. Killed by process id when destroyed.
class OwnProvider {
 public:
  explicit OwnProvider(const TempDir& dir);

  // Waits (generously) until it serves. False when it ended or never did.
  bool WaitServing();
  const std::string& issuer() const { return issuer_; }

  // How often its key set has been fetched; nothing when it does not answer.
  std::optional<int> KeySetRequests() const;
  // From now on leaves key `kid` out of its key set (empty: none) and holds
  // each key-set answer back for `delay`.
  bool ServeKeySet(std::string_view hidden_kid, std::chrono::milliseconds delay = {}) const;

 private:
  std::string issuer_path_;
  SpawnOptions options_;
  std::string issuer_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Follows `authorization_url` at a test provider on 127.0.0.1 as a browser
// would, signing in at its development login as `user` and consenting, and
// returns the address the provider finally sends the browser to (the
// redirect URI with the code), without going there.
std::expected<std::string, std::string> SignInAt(const std::string& authorization_url, std::string_view user);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_
