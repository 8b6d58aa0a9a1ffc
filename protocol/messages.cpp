/*
 * Turns the JSON payloads of login and key requests into structs, and response structs into
 * compact JSON text. Each reader declares a default record, builds a table pairing JSON keys with
 * the addresses of its members, and lets one strict pass fill them. A login request then gets a
 * second, tolerant pass for the two members that must not fail the read. The writers chain calls
 * on a JSONWriter and take its text at the end, so the order of the chain is the order of the
 * keys.
 */
#include "protocol/messages.h"

#include "pkg/base/json.h"

#include <boost/json/parse.hpp>

namespace protocol {
namespace {

// Reads `payload` into a default record; on failure nothing is kept.
template <typename Record, std::size_t N>
std::expected<Record, std::string> ReadRecord(std::string_view payload, Record& record,
                                              const base::JSONField (&fields)[N]) {
  // The fields hold pointers into `record`, so it must stay in place while this call writes
  // through them. Whatever a failed read has already filled is dropped, since only the error is
  // returned.
  if (auto read = ReadJSONObject(payload, fields, base::KeyMatch::kExact); !read) {
    return std::unexpected(read.error());
  }
  // `record` is a reference, so without the move its strings would be copied into the result.
  return std::move(record);
}

// The member `key` of `value` when it is an object that has it.
const boost::json::value* Member(const boost::json::value* value, std::string_view key) {
  // Null in gives null out, which lets lookups be nested without a check at each level.
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->as_object().if_contains(key);
}

// The members of a login request that are read leniently: a value of
// another form than expected is none, and never fails the read.
void ReadLenientMembers(std::string_view payload, IDTokenRequestBody& r) {
  boost::system::error_code error;
  const boost::json::value body = boost::json::parse(payload, error);
  if (error) return;
  if (const boost::json::value* assertion = Member(&body, "assertion"); assertion && assertion->is_string()) {
    r.Assertion = assertion->as_string();
  }
  const boost::json::value* claims = Member(&body, "claims");
  // Declared outside the branch because `claims`, and later `values`, may point into it until the
  // loop ends.
  boost::json::value parsed;
  if (claims != nullptr && claims->is_string()) {
    parsed = boost::json::parse(claims->as_string(), error);
    // Text that is not JSON counts as no claims: the null runs through the lookups below and no
    // group is added.
    claims = error ? nullptr : &parsed;
  }
  const boost::json::value* values = Member(Member(Member(claims, "id_token"), "groups"), "values");
  if (values == nullptr || !values->is_array()) return;
  for (const boost::json::value& name : values->as_array()) {
    // For ["staff", 7, "admin"] this keeps staff and admin.
    if (name.is_string()) r.RequestedGroups.emplace_back(name.as_string());
  }
}

}  // namespace

std::expected<IDTokenRequestBody, std::string> ReadIDTokenRequestBody(std::string_view payload) {
  IDTokenRequestBody r;
  const base::JSONField crypto[] = {
      {"alg", &r.JWECrypto.Alg}, {"enc", &r.JWECrypto.Enc}, {"apv", &r.JWECrypto.Apv}};
  const base::JSONField fields[] = {
      {"jwe_crypto", crypto},        {"nonce", &r.Nonce},       {"request_nonce", &r.RequestNonce},
      {"scope", &r.Scope},           {"grant_type", &r.GrantType}, {"iss", &r.Iss},
      {"password", &r.Password},     {"sub", &r.Sub},           {"aud", &r.Aud},
      {"username", &r.Username},     {"client_id", &r.ClientID}, {"refresh_token", &r.RefreshToken},
  };
  auto read = ReadRecord(payload, r, fields);
  // `r` has been moved from by now, so the second pass must write into the record held by `read`.
  if (read) ReadLenientMembers(payload, *read);
  return read;
}

std::expected<KeyRequestBody, std::string> ReadKeyRequestBody(std::string_view payload) {
  KeyRequestBody r;
  const base::JSONField crypto[] = {
      {"alg", &r.JWECrypto.Alg}, {"enc", &r.JWECrypto.Enc}, {"apv", &r.JWECrypto.Apv}};
  const base::JSONField fields[] = {
      {"jwe_crypto", crypto},         {"exp", &r.Exp},
      {"request_type", &r.RequestType}, {"nonce", &r.Nonce},
      {"version", &r.Version},        {"request_nonce", &r.RequestNonce},
      {"refresh_token", &r.RefreshToken}, {"iss", &r.Iss},
      {"key_purpose", &r.KeyPurpose}, {"sub", &r.Sub},
      {"username", &r.Username},      {"iat", &r.Iat},
      {"aud", &r.Aud},                {"other_publickey", &r.OtherPublicKey},
      {"key_context", &r.KeyContext},
  };
  return ReadRecord(payload, r, fields);
}

std::string ToJSON(const IDTokenClaims& c) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("aud").String(c.Aud)
      .Key("email").String(c.Email)
      .Key("exp").Int(c.Exp)
      .Key("groups").Strings(c.Groups)
      .Key("iat").Int(c.Iat)
      .Key("iss").String(c.Iss)
      .Key("name").String(c.Name)
      .Key("nonce").String(c.Nonce)
      .Key("sub").String(c.Subject)
      .Key("upn").String(c.UPN)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const IDTokenResponseBody& b) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("id_token").String(b.IDToken)
      .Key("refresh_token").String(b.RefreshToken)
      .Key("refresh_token_expires_in").Int(b.RefreshTokenExpires)
      .Key("token_type").String(b.TokenType)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const KeyResponseBody& b) {
  base::JSONWriter w;
  // exp and iat are written even when zero. A key request's answer has no key and a key exchange's
  // has no certificate, because those members stay empty.
  w.BeginObject()
      .StringIfSet("certificate", b.Certificate)
      .Key("exp").Int(b.Expires)
      .Key("iat").Int(b.IssuedAt)
      .StringIfSet("key_context", b.KeyContext)
      .StringIfSet("key", b.Key)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const ResponseHeader& h) {
  const EphemeralPublicKey& epk = h.EphemeralPublicKey;
  base::JSONWriter w;
  w.BeginObject()
      .Key("enc").String(h.Encryption)
      .Key("kid").String(h.KeyID)
      .Key("epk").BeginObject()
          .Key("y").String(epk.Y)
          .Key("x").String(epk.X)
          .Key("kty").String(epk.KeyType)
          .Key("crv").String(epk.Curve)
      .EndObject()
      .Key("apu").String(h.APU)
      .Key("typ").String(h.Type)
      .Key("alg").String(h.Algorithm)
      .Key("apv").String(h.APV)
      .EndObject();
  return w.Take();
}

}  // namespace protocol
