/*
 * Fetches a provider's discovery document and turns it into a Provider, or into an error text that
 * says which check failed. The checks run from the outside in: the transfer and status, the JSON
 * shape, the required members, the issuer, then the endpoint addresses. The optional lists are
 * read only once all of these have passed.
 */
#include "pkg/oidc/discovery.h"

#include "pkg/oidc/fetch.h"
#include "pkg/oidc/jwk.h"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>

namespace oidc {
namespace {

namespace json = boost::json;

}  // namespace

bool IsSecureEndpoint(std::string_view url) {
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin) return false;
  if (origin->scheme == "https") return true;
  return origin->scheme == "http" &&
         (origin->host == "127.0.0.1" || origin->host == "[::1]" || origin->host == "localhost");
}

std::expected<Provider, std::string> Discover(std::string_view issuer) {
  std::string_view base = issuer;
  if (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + "/.well-known/openid-configuration";
  auto answer = Get(url);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected("GET " + url + ": status " + std::to_string(answer->status));
  }
  boost::system::error_code ec;
  const json::value value = json::parse(answer->body, ec);
  if (ec || !value.is_object()) return std::unexpected("GET " + url + ": not a discovery document");
  const json::object& doc = value.get_object();

  Provider provider;
  // The pointers lead into `provider`, so the loops below can both fill the fields and recognise
  // particular ones by address.
  const std::pair<const char*, std::string*> members[] = {
      {"issuer", &provider.issuer},
      {"authorization_endpoint", &provider.authorization_endpoint},
      {"token_endpoint", &provider.token_endpoint},
      {"jwks_uri", &provider.jwks_uri},
      {"userinfo_endpoint", &provider.userinfo_endpoint},
  };
  for (const auto& [key, field] : members) {
    const json::value* v = doc.if_contains(key);
    // A null member is treated like a missing one; whether that matters is decided in the next
    // loop, which also refuses empty texts.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::unexpected("GET " + url + ": \"" + key + "\" is not a text");
    *field = v->get_string();
  }
  for (const auto& [key, field] : members) {
    if (field->empty() && field != &provider.userinfo_endpoint) {
      return std::unexpected("GET " + url + ": not a discovery document, no \"" + key + "\"");
    }
  }
  if (provider.issuer != issuer) {
    return std::unexpected("issuer did not match the issuer returned by provider, expected \"" +
                           std::string(issuer) + "\" got \"" + provider.issuer + "\"");
  }
  for (const auto& [key, field] : members) {
    if (field != &provider.issuer && field != &provider.userinfo_endpoint && !IsSecureEndpoint(*field)) {
      return std::unexpected("GET " + url + ": \"" + key + "\" is not an https address");
    }
  }
  if (const json::value* methods = doc.if_contains("token_endpoint_auth_methods_supported");
      methods != nullptr && methods->is_array()) {
    // Set before the entries are read, so an empty list stays distinct from a document without
    // one.
    provider.token_endpoint_auth_methods.emplace();
    for (const json::value& method : methods->get_array()) {
      if (method.is_string()) provider.token_endpoint_auth_methods->emplace_back(method.get_string());
    }
  }
  if (const json::value* algs = doc.if_contains("id_token_signing_alg_values_supported");
      algs != nullptr && algs->is_array()) {
    for (const json::value& alg : algs->get_array()) {
      if (alg.is_string() && std::ranges::find(kSupportedAlgorithms, alg.get_string()) != kSupportedAlgorithms.end()) {
        provider.algorithms.emplace_back(alg.get_string());
      }
    }
  }
  if (provider.algorithms.empty()) provider.algorithms.emplace_back("RS256");
  // The parsed value has its own copies of its texts, so the body can be moved out here.
  provider.raw = std::move(answer->body);
  return provider;
}

}  // namespace oidc
