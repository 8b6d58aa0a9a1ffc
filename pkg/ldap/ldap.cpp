#include "pkg/ldap/ldap.h"

#include "pkg/base/print.h"
#include "pkg/ldap/child.h"
#include "pkg/ldap/groups.h"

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

// The search client's argument vector for `username`: the bind alone, or
// the bind and a read of the user's own entry for `attribute`.
std::vector<std::string> Arguments(const Directory& directory, std::string_view username) {
  const std::string user(username);
  if (directory.groups_attribute.empty()) {
    return {kSearchClient, "-LLL", "-H", directory.uri, "-b", "dc=" + user, "-D", user, "-y", "/dev/stdin"};
  }
  return {kSearchClient, "-LLL", "-H", directory.uri, "-b", user, "-s", "base", "-D", user,
          "-y", "/dev/stdin", "(objectClass=*)", directory.groups_attribute};
}

// Prints the search client's captured output as it would have appeared,
// one line each.
void PrintOutput(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    base::Println(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// The groups of `username` in the search client's answer `output`; none,
// with a line that says why, when it names none.
std::vector<std::string> GroupsOf(std::string_view username, const Captured& output, std::string_view attribute) {
  const auto none = [&](std::string_view why) {
    base::Println("no groups for " + std::string(username) + ": " + std::string(why));
    return std::vector<std::string>();
  };
  if (output.cut) return none("the directory's answer is over " + std::to_string(output.limit) + " bytes");
  auto read = ReadEntryGroups(output.text, attribute);
  if (!read) return none("the directory's answer is not LDIF: " + read.error());
  if (!read->entry) return none("the directory gave no entry");
  if (!read->attribute) return none("the entry has no " + std::string(attribute));
  return std::move(read->names);
}

}  // namespace

std::expected<void, std::string> CheckAttribute(std::string_view name) {
  const bool well_formed =
      !name.empty() && name.size() <= 64 && std::isalpha(static_cast<unsigned char>(name.front())) &&
      std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  if (!well_formed) return std::unexpected("want an attribute name: a letter, then letters, digits and '-'");
  return {};
}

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
  const std::vector<std::string> argv = Arguments(directory_, username);
  base::Println(Join(argv));
  const std::array<std::string, 3> tls = {
      "LDAPTLS_KEY=" + directory_.key,
      "LDAPTLS_CERT=" + directory_.cert,
      "LDAPTLS_IDENTITY=" + directory_.identity,
  };
  const std::vector<std::string> env = EnvironmentWith(tls, kWithheld);

  std::optional<metrics::GaugeHold> waiting(metrics_.waiting);
  std::expected<void, std::string> ran;
  std::optional<Captured> output;
  if (!directory_.groups_attribute.empty()) output.emplace(kMaxGroupsAnswer);
  if (const HeldSlot slot(slots_, deadline); slot) {
    waiting.reset();
    const metrics::GaugeHold running(metrics_.in_flight);
    const auto start = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - start);
    ran = RunChild(argv, env, password, "/", left, output ? &*output : nullptr);
    metrics_.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  } else {
    ran = std::unexpected("no free directory check slot before the time limit");
  }
  if (output) PrintOutput(output->text);
  // The search client ends with noSuchObject only once the bind has passed.
  if (output && !ran && ran.error() == "exit status 32") {
    base::Println("no groups for " + std::string(username) + ": the directory has no entry of that name");
    return directory::User{std::string(username), std::vector<std::string>()};
  }
  if (!ran) {
    base::Println("could not run command:  " + ran.error());
    return std::unexpected(
        base::Error{DirectoryRefused(ran.error()) ? base::Error::kRefused : base::Error::kUnavailable, kFailed});
  }
  if (!output) return directory::User{std::string(username), std::nullopt};
  return directory::User{std::string(username), GroupsOf(username, *output, directory_.groups_attribute)};
}

}  // namespace ldap
