// The test OpenID provider that the CTest fixture "oidc" runs
// (tests/oidc/provider.mjs), and its static clients.
#ifndef LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_
#define LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_

#include <string>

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
inline const TestClient kPostClient{"lanyard-post"};    // client_secret_post, ES256
inline const TestClient kPSSClient{"lanyard-pss"};      // client_secret_basic, PS256

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_OIDC_PROVIDER_H_
