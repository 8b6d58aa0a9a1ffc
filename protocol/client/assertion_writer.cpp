/*
 * Turns login claims into an encrypted assertion: the claims become JSON, the apv is built from
 * the prefix, the server's public point and the request nonce, and both go into a compact JWE for
 * the server's key. The nonce in the apv and the one in the JSON come from the same field, so they
 * agree.
 */
#include "protocol/client/assertion_writer.h"

#include "pkg/base/json.h"
#include "protocol/base64.h"
#include "protocol/jwe.h"

namespace protocol::client {
namespace {

// The length goes first as four bytes, high byte first: "APPLE" becomes 00 00 00 05 and then its
// five letters.
void AppendWithLength(std::string& out, std::string_view bytes) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((bytes.size() >> shift) & 0xff);
  out += bytes;
}

}  // namespace

std::string ToJSON(const AssertionClaims& c) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("aud").String(c.Aud)
      .Key("iat").Int(c.Iat)
      .Key("exp").Int(c.Exp)
      .Key("iss").String(c.Iss)
      .Key("sub").String(c.Sub)
      .Key("nonce").String(c.Nonce)
      .Key("scope").String(c.Scope)
      .Key("password").String(c.Password)
      .Key("request_nonce").String(c.RequestNonce)
      .EndObject();
  return w.Take();
}

std::string AssertionAPV(std::string_view prefix, std::string_view recipientPoint, std::string_view requestNonce) {
  std::string apv;
  AppendWithLength(apv, prefix);
  AppendWithLength(apv, recipientPoint);
  AppendWithLength(apv, requestNonce);
  return apv;
}

std::expected<std::string, std::string> SealAssertion(const AssertionClaims& claims, const Key& serverKey,
                                                      std::string_view apvPrefix) {
  auto point = P256PublicPoint(serverKey);
  if (!point) return std::unexpected(point.error());
  auto kid = DeviceKeyID(serverKey);
  if (!kid) return std::unexpected(kid.error());
  const std::string apv = AssertionAPV(apvPrefix, *point, claims.RequestNonce);
  // The apv is passed both as Base64URL text and as raw bytes; the two must come from the same
  // string.
  return SealCompactJWE(ToJSON(claims), serverKey, {.type = kEmbeddedAssertionType, .key_id = *kid},
                        Base64URL(apv), apv);
}

}  // namespace protocol::client
