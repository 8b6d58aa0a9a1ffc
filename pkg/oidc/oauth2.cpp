/*
 * Carries out the client's side of the OAuth 2.0 authorization code flow with PKCE. AuthCodeURL
 * builds the authorization request and Exchange trades the resulting code for tokens. Both must be
 * given the same code verifier: the first sends only its hash, the second the verifier itself.
 * Parameters pass through a sorted map and Encode, and ReadTokenBody brings JSON and form answers
 * into one shape, so that Exchange judges them alike. The functions share nothing but the client's
 * configuration.
 */
#include "pkg/oidc/oauth2.h"

#include "pkg/oidc/fetch.h"
#include "protocol/base64.h"
#include "protocol/openssl_util.h"

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <map>

namespace oidc {
namespace {

namespace json = boost::json;

using Params = std::map<std::string, std::string>;  // sorted by name

// Names and values are escaped before they are joined, so a separator inside a value cannot split
// it: a = "1 2" and b = "x&y" give "a=1+2&b=x%26y".
std::string Encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += FormEscape(name) + "=" + FormEscape(value);
  }
  return out;
}

// At most 64 printable ASCII characters of a provider's error text.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

bool IsFormType(std::string_view type) {
  // Cuts off parameters such as "; charset=utf-8"; without a semicolon the whole text is kept.
  type = type.substr(0, type.find(';'));
  return type == "application/x-www-form-urlencoded" || type == "text/plain";
}

// The members of a token response body that are read, as texts; a member
// that is present but not a text maps to nothing.
std::map<std::string, std::optional<std::string>> ReadTokenBody(const HttpResponse& answer) {
  std::map<std::string, std::optional<std::string>> members;
  if (IsFormType(answer.Header("content-type"))) {
    if (auto params = boost::urls::parse_query(answer.body)) {
      boost::urls::encoding_opts opts;
      opts.space_as_plus = true;
      // try_emplace keeps the first value of a repeated name. A body that does not parse leaves
      // the map empty, which Exchange reports as a missing access token when the status is a
      // success.
      for (const auto& param : *params) members.try_emplace(param.key.decode(opts), param.value.decode(opts));
    }
    return members;
  }
  boost::system::error_code ec;
  const json::value value = json::parse(answer.body, ec);
  if (ec || !value.is_object()) return members;
  for (const auto& member : value.get_object()) {
    // A member that is not a text keeps its name in the map, so Exchange still notices an "error"
    // that is an object or a number.
    members[std::string(member.key())] =
        member.value().is_string() ? std::optional<std::string>(std::string(member.value().get_string())) : std::nullopt;
  }
  return members;
}

}  // namespace

std::optional<TokenAuth> ParseTokenAuth(std::string_view name) {
  if (name == "client_secret_basic") return TokenAuth::kBasic;
  if (name == "client_secret_post") return TokenAuth::kPost;
  return std::nullopt;
}

TokenAuth ChooseTokenAuth(const std::optional<std::vector<std::string>>& supported) {
  // A provider that publishes no list is taken to support basic, the default in OpenID Connect
  // Discovery.
  if (!supported || std::ranges::find(*supported, "client_secret_basic") != supported->end()) return TokenAuth::kBasic;
  return TokenAuth::kPost;
}

std::string CodeChallenge(std::string_view code_verifier) {
  return protocol::Base64URL(protocol::openssl::SHA256(code_verifier).value_or(""));
}

// Nothing is trimmed or dropped: "openid,,email" gives three entries, the middle one empty, and an
// empty text gives one empty entry.
std::vector<std::string> SplitScopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length is npos less `start`, still at least what remains, so
    // substr takes the rest.
    scopes.emplace_back(text.substr(start, comma - start));
    if (comma == text.npos) return scopes;
    start = comma + 1;
  }
}

std::string OAuth2Client::AuthCodeURL(std::string_view state, std::string_view nonce,
                                      std::string_view code_verifier) const {
  std::string scope;
  // The first scope is recognized by its address, not its text, so a repeated scope still gets its
  // blank.
  for (const std::string& s : config_.scopes) scope += (&s == config_.scopes.data() ? "" : " ") + s;
  Params params = {
      {"client_id", config_.client_id},
      {"code_challenge", CodeChallenge(code_verifier)},
      {"code_challenge_method", "S256"},
      {"nonce", std::string(nonce)},
      {"response_type", "code"},
      {"scope", scope},
  };
  if (!config_.redirect_url.empty()) params["redirect_uri"] = config_.redirect_url;
  if (!state.empty()) params["state"] = std::string(state);
  // An endpoint that already has a query, such as "/auth?tenant=1", is extended with "&" instead
  // of a second "?".
  const char separator = config_.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  return config_.authorization_endpoint + separator + Encode(params);
}

std::expected<TokenResponse, std::string> OAuth2Client::Exchange(std::string_view code,
                                                                 std::string_view code_verifier) const {
  Params form = {{"grant_type", "authorization_code"},
                 {"code", std::string(code)},
                 {"code_verifier", std::string(code_verifier)}};
  // OAuth 2.0 wants the same redirect URI here as in the authorization request; both calls take it
  // from the configuration and leave it out when empty.
  if (!config_.redirect_url.empty()) form["redirect_uri"] = config_.redirect_url;
  HttpRequest request;
  request.url = config_.token_endpoint;
  // The form carries the code and perhaps the client secret, so it is not sent on elsewhere. A
  // redirect answer fails the status check below.
  request.follow_redirects = false;
  request.headers.push_back("Accept: application/json");
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  if (config_.token_auth == TokenAuth::kBasic) {
    // Escaping comes before joining: a colon in the client id becomes "%3A", which leaves the
    // first real colon as the separator.
    request.headers.push_back("Authorization: Basic " +
                              protocol::Base64Std(FormEscape(config_.client_id) + ":" + FormEscape(config_.client_secret)));
  } else {
    if (!config_.client_id.empty()) form["client_id"] = config_.client_id;
    if (!config_.client_secret.empty()) form["client_secret"] = config_.client_secret;
  }
  // Must follow the branch above, which may still add the client's id and secret to the form.
  request.form_body = Encode(form);
  auto answer = Fetch(request);
  if (!answer) return std::unexpected("oauth2: cannot fetch token: " + answer.error());
  const auto members = ReadTokenBody(*answer);
  auto member = [&](const char* name) {
    auto it = members.find(name);
    return it == members.end() ? std::optional<std::string>() : it->second;
  };
  // An "error" member fails the exchange even under status 200. contains() is used because
  // member() would not tell an error that is not a text from none.
  if (answer->status < 200 || answer->status > 299 || members.contains("error")) {
    std::string text = "oauth2: cannot fetch token: status " + std::to_string(answer->status);
    if (auto error = member("error")) text += ", error \"" + Printable(*error) + "\"";
    return std::unexpected(text);
  }
  // A missing ID token is no failure here: it is handed on as nothing, and one that is present is
  // handed on unverified. Only the access token is required.
  TokenResponse token{member("access_token").value_or(""), member("id_token")};
  if (token.access_token.empty()) return std::unexpected("oauth2: server response missing access_token");
  return token;
}

}  // namespace oidc
