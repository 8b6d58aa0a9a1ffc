/*
 * Decides whether a compact JWS is an ID token this client may accept, and copies out the three
 * claims callers read. Form and algorithm are settled before the key set is asked, since that may
 * cost a fetch. The payload is parsed only after the signature has held, so the claim helpers work
 * on signed content. They report a missing or wrongly typed claim as nothing or false, and Verify
 * turns that into a refusal or an empty text.
 */
#include "pkg/oidc/id_token.h"

#include "protocol/jws.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

namespace oidc {
namespace {

namespace json = boost::json;

// Seconds of clock difference allowed for "nbf" and "iat": with `now` 1000, an "iat" of 1060
// passes and 1061 fails. "exp" is compared with `now` itself.
constexpr std::time_t kLeeway = 60;

std::unexpected<std::string> Fail(std::string text) { return std::unexpected("oidc: " + std::move(text)); }

// A NumericDate claim (seconds, possibly fractional).
std::optional<double> Seconds(const json::object& claims, std::string_view key) {
  const json::value* v = claims.if_contains(key);
  // The kind is tested first because to_number throws on a value that is not a number.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// Absent and wrongly typed look the same in the result; a caller that must tell them apart has to
// look at the claim itself.
std::optional<std::string> Text(const json::object& claims, std::string_view key) {
  const json::value* v = claims.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool HasAudience(const json::value* aud, std::string_view client_id) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get_string() == client_id;
  if (!aud->is_array()) return false;
  // Entries that are not texts are passed over, not refused.
  return std::ranges::any_of(aud->get_array(),
                             [&](const json::value& v) { return v.is_string() && v.get_string() == client_id; });
}

// "azp" names the party the token was issued to: when present it must be
// us, and a token for several audiences must carry it.
bool AuthorizedParty(const json::object& claims, std::string_view client_id) {
  const json::value* aud = claims.if_contains("aud");
  const bool several = aud != nullptr && aud->is_array() && aud->get_array().size() > 1;
  if (!claims.contains("azp")) return !several;
  // An "azp" that is not a text gives nothing here, which never equals the client id.
  return Text(claims, "azp") == client_id;
}

}  // namespace

std::expected<IDToken, std::string> Verifier::Verify(std::string_view token, std::time_t now) const {
  // The JSON serialization starts with a brace and could also contain exactly two dots, so
  // counting alone would not keep it out.
  if (std::ranges::count(token, '.') != 2 || token.starts_with('{')) return Fail("malformed jwt: not a compact JWS");
  auto jws = protocol::ParseJWS(token);
  if (!jws) return Fail("malformed jwt: " + jws.error());
  if (jws->signatures.size() != 1) return Fail("malformed jwt: expected one signature");
  const protocol::JWSSignature& sig = jws->signatures.front();
  if (!sig.critical.empty()) return Fail("malformed jwt: unsupported critical header");
  if (std::ranges::find(algorithms_, sig.header.Algorithm) == algorithms_.end()) {
    return Fail("id token signed with unsupported algorithm");
  }
  // A JWS signature covers the encoded header and payload joined by a dot, not the decoded bytes.
  const std::string input = sig.protected_text + "." + jws->payload_text;
  if (auto ok = keys_->Verify(sig.header.Algorithm, sig.header.KeyID, input, sig.signature); !ok) {
    return Fail(ok.error());
  }

  boost::system::error_code ec;
  const json::value payload = json::parse(jws->payload, ec);
  if (ec || !payload.is_object()) return Fail("malformed jwt payload");
  const json::object& claims = payload.get_object();
  IDToken out;
  out.issuer = Text(claims, "iss").value_or("");
  out.subject = Text(claims, "sub").value_or("");
  // Text would make a nonce of another type look absent, so it is refused first.
  if (const json::value* nonce = claims.if_contains("nonce"); nonce != nullptr && !nonce->is_string()) {
    return Fail("malformed jwt: \"nonce\" is not a text");
  }
  out.nonce = Text(claims, "nonce").value_or("");
  if (out.issuer != issuer_) return Fail("id token issued by a different provider");
  // Without the test for an empty client id, an "aud" of "" would match it.
  if (client_id_.empty() || !HasAudience(claims.if_contains("aud"), client_id_)) {
    return Fail("expected audience not in the token's audience");
  }
  if (!AuthorizedParty(claims, client_id_)) return Fail("the token's authorized party (azp) is not this client");
  const auto exp = Seconds(claims, "exp");
  if (!exp || *exp < static_cast<double>(now)) return Fail("token is expired");
  if (claims.contains("nbf")) {
    const auto nbf = Seconds(claims, "nbf");
    if (!nbf || static_cast<double>(now + kLeeway) < *nbf) return Fail("current time before the nbf (not before) time");
  }
  const auto iat = Seconds(claims, "iat");
  if (!iat || static_cast<double>(now + kLeeway) < *iat) return Fail("no iat (issued at), or it lies in the future");
  if (out.subject.empty()) return Fail("no subject (sub)");
  return out;
}

}  // namespace oidc
