#include "tests/support/oidc_provider.h"

#include "tests/support/child_process.h"

namespace testing_support {

std::string TestIssuer() {
  std::string issuer = ReadText(std::string(LANYARD_TEST_OIDC_DIR) + "/issuer");
  while (!issuer.empty() && issuer.back() == '\n') issuer.pop_back();
  return issuer;
}

}  // namespace testing_support
