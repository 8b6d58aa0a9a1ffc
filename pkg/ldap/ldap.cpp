#include "pkg/ldap/ldap.h"

#include "pkg/base/print.h"
#include "pkg/ldap/child.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

namespace ldap {
namespace {

constexpr const char* kSearchClient = "/usr/bin/ldapsearch";
constexpr char kFailed[] = "could not run command";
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

// Whether the search client's end, as RunChild describes it, is the
// directory's answer to the bind rather than a failure to get one. The
// search client exits with the LDAP result code: invalidDNSyntax (34),
// inappropriateAuthentication (48), invalidCredentials (49),
// unwillingToPerform (53). Its own failures (the server down, TLS refused)
// are negative codes, exit statuses above 127.
bool DirectoryRefused(std::string_view how) {
  constexpr std::string_view kRefusals[] = {"exit status 34", "exit status 48", "exit status 49",
                                            "exit status 53"};
  return std::ranges::find(kRefusals, how) != std::end(kRefusals);
}

}  // namespace

std::expected<void, std::string> CheckURI(std::string_view uri) {
  auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) return std::unexpected("not an absolute URI");
  if (parsed->scheme() != "ldaps") return std::unexpected("the scheme is not ldaps");
  if (parsed->host_type() == boost::urls::host_type::none || parsed->encoded_host().empty()) {
    return std::unexpected("no host");
  }
  // A name of letters, digits, '-', '.' and '_' only: no percent-encoding,
  // and no ',' that would make the search client read a list of servers.
  const std::string_view host = parsed->encoded_host();
  const bool plain_name = std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
  const bool plain_address = parsed->host_type() == boost::urls::host_type::ipv4 ||
                             parsed->host_type() == boost::urls::host_type::ipv6;
  if (!(parsed->host_type() == boost::urls::host_type::name ? plain_name : plain_address)) {
    return std::unexpected("a host the search client does not take");
  }
  if (parsed->has_userinfo()) return std::unexpected("a user part");
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    if (port.empty() || port.size() > 5 || port.front() == '0' || std::stoul(std::string(port)) > 65535) {
      return std::unexpected("a port outside 1 to 65535");
    }
  }
  if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") return std::unexpected("a path");
  if (parsed->has_query()) return std::unexpected("a query");
  return {};
}

LdapChecker::LdapChecker(Directory directory, CheckMetrics& metrics)
    : directory_(std::move(directory)), metrics_(metrics), slots_(std::max<std::size_t>(directory_.slots, 1)) {}

base::Result<directory::User> LdapChecker::Check(std::string_view username, std::string_view password) {
  const auto deadline = std::chrono::steady_clock::now() + directory_.time_limit;
  base::Println("LDAP Auth");
  if (password.empty()) {
    base::Println("empty password: refused without asking the directory");
    return std::unexpected(base::Error{base::Error::kRefused, kFailed});
  }
  const std::vector<std::string> argv = {
      kSearchClient, "-LLL", "-H", directory_.uri,
      "-b", "dc=" + std::string(username), "-D", std::string(username),
      "-y", "/dev/stdin",
  };
  base::Println(Join(argv));
  const std::array<std::string, 3> tls = {
      "LDAPTLS_KEY=" + directory_.key,
      "LDAPTLS_CERT=" + directory_.cert,
      "LDAPTLS_IDENTITY=" + directory_.identity,
  };
  const std::vector<std::string> env = EnvironmentWith(tls, kWithheld);

  std::optional<metrics::GaugeHold> waiting(metrics_.waiting);
  std::expected<void, std::string> ran;
  if (const HeldSlot slot(slots_, deadline); slot) {
    waiting.reset();
    const metrics::GaugeHold running(metrics_.in_flight);
    const auto start = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - start);
    ran = RunChild(argv, env, password, "/", left);
    metrics_.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  } else {
    ran = std::unexpected("no free directory check slot before the time limit");
  }
  if (!ran) {
    base::Println("could not run command:  " + ran.error());
    return std::unexpected(
        base::Error{DirectoryRefused(ran.error()) ? base::Error::kRefused : base::Error::kUnavailable, kFailed});
  }
  return directory::User{std::string(username)};
}

}  // namespace ldap
