#include "pkg/ldap/ldap.h"

#include <array>
#include <vector>

#include "pkg/constants/constants.h"
#include "pkg/ldap/child.h"
#include "protocol/print.h"

namespace ldap {
namespace {

constexpr const char* kSearchClient = "/usr/bin/ldapsearch";
constexpr std::chrono::seconds kTimeLimit{30};
constexpr std::size_t kDefaultChecks = 32;
// Not the search client's business, and a secret.
constexpr std::string_view kWithheld[] = {"PSSO_CLIENT_SECRET"};

std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

}  // namespace

Directory ServerDirectory() {
  static const auto slots =
      std::make_shared<Slots>(constants::ParseCount(constants::DirectoryChecks).value_or(kDefaultChecks));
  return {LANYARD_LDAP_URI, constants::LDAPTLS_KEY, constants::LDAPTLS_CERT,
          constants::LDAPTLS_IDENTITY, kTimeLimit, slots};
}

std::expected<void, std::string> Authenticate(const Directory& directory,
                                              std::string_view username,
                                              std::string_view password) {
  const auto deadline = std::chrono::steady_clock::now() + directory.time_limit;
  protocol::Println("LDAP Auth");
  if (password.empty()) {
    protocol::Println("empty password: refused without asking the directory");
    return std::unexpected("could not run command");
  }
  const std::vector<std::string> argv = {
      kSearchClient, "-LLL", "-H", directory.uri,
      "-b", "dc=" + std::string(username), "-D", std::string(username),
      "-y", "/dev/stdin",
  };
  protocol::Println(Join(argv));
  const std::array<std::string, 3> tls = {
      "LDAPTLS_KEY=" + directory.key,
      "LDAPTLS_CERT=" + directory.cert,
      "LDAPTLS_IDENTITY=" + directory.identity,
  };
  const std::vector<std::string> env = EnvironmentWith(tls, kWithheld);

  std::expected<void, std::string> ran;
  if (const HeldSlot slot(*directory.slots, deadline); slot) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ran = RunChild(argv, env, password, "/", left);
  } else {
    ran = std::unexpected("no free directory check slot before the time limit");
  }
  if (!ran) {
    protocol::Println("could not run command:  " + ran.error());
    return std::unexpected("could not run command");
  }
  return {};
}

std::expected<void, std::string> LdapAuth(std::string_view username, std::string_view password) {
  return Authenticate(ServerDirectory(), username, password);
}

}  // namespace ldap
