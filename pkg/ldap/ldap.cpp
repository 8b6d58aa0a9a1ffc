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
  return {LANYARD_LDAP_URI, constants::LDAPTLS_KEY, constants::LDAPTLS_CERT,
          constants::LDAPTLS_IDENTITY, kTimeLimit};
}

std::expected<void, std::string> Authenticate(const Directory& directory,
                                              std::string_view username,
                                              std::string_view password) {
  protocol::Println("LDAP Auth");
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
  const std::vector<std::string> env = EnvironmentWith(tls);

  if (auto ran = RunChild(argv, env, password, directory.time_limit); !ran) {
    protocol::Println("could not run command:  " + ran.error());
    return std::unexpected("could not run command");
  }
  return {};
}

std::expected<void, std::string> LdapAuth(std::string_view username, std::string_view password) {
  CheckMetrics& checks = DirectoryChecks();
  const metrics::GaugeHold running(checks.in_flight);
  const auto start = std::chrono::steady_clock::now();
  auto result = Authenticate(ServerDirectory(), username, password);
  checks.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return result;
}

CheckMetrics& DirectoryChecks() {
  static CheckMetrics checks;
  return checks;
}

}  // namespace ldap
