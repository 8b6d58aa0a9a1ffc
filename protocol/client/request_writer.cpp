/*
 * Writes the claim sets of login, key and refresh requests as JSON and signs such a text into a
 * request token. Writing and signing are separate steps: a caller picks the ToJSON overload for
 * its body, then hands the text to SignRequest with the matching type. The order of the writer
 * calls is the order of the members in the output.
 */
#include "protocol/client/request_writer.h"

#include "pkg/base/json.h"
#include "protocol/jws.h"

namespace protocol::client {
namespace {

// Adds one member to an object that the caller has already begun and must still end, so it can sit
// at any position among the other members.
void WriteJWECrypto(base::JSONWriter& w, const RequestJWECrypto& crypto) {
  w.Key("jwe_crypto").BeginObject()
      .Key("alg").String(crypto.Alg)
      .Key("enc").String(crypto.Enc)
      .Key("apv").String(crypto.Apv)
      .EndObject();
}

}  // namespace

std::string ToJSON(const IDTokenRequestBody& body) {
  base::JSONWriter w;
  w.BeginObject();
  WriteJWECrypto(w, body.JWECrypto);
  w.Key("nonce").String(body.Nonce)
      .Key("request_nonce").String(body.RequestNonce)
      .Key("scope").String(body.Scope)
      .Key("grant_type").String(body.GrantType)
      .Key("iss").String(body.Iss)
      .Key("password").String(body.Password)
      .Key("sub").String(body.Sub)
      .Key("aud").String(body.Aud)
      .Key("username").String(body.Username)
      .Key("client_id").String(body.ClientID)
      .Key("refresh_token").String(body.RefreshToken)
      .StringIfSet("assertion", body.Assertion);
  // With groups "a" and "b" this adds "claims":{"id_token":{"groups":{"values":["a","b"]}}}. The
  // three EndObject calls close groups, id_token and claims; the outer object stays open until the
  // call after this block.
  if (!body.RequestedGroups.empty()) {
    w.Key("claims").BeginObject().Key("id_token").BeginObject().Key("groups").BeginObject()
        .Key("values").Strings(body.RequestedGroups)
        .EndObject().EndObject().EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const KeyRequestBody& body) {
  base::JSONWriter w;
  w.BeginObject();
  WriteJWECrypto(w, body.JWECrypto);
  // The optional members are spread through the chain, not gathered at its end: "exp" leads the
  // list while "iat" comes after "username".
  w.IntIfSet("exp", body.Exp)
      .Key("request_type").String(body.RequestType)
      .Key("nonce").String(body.Nonce)
      .Key("version").String(body.Version)
      .Key("request_nonce").String(body.RequestNonce)
      .Key("refresh_token").String(body.RefreshToken)
      .Key("iss").String(body.Iss)
      .Key("key_purpose").String(body.KeyPurpose)
      .Key("sub").String(body.Sub)
      .Key("username").String(body.Username)
      .IntIfSet("iat", body.Iat)
      .StringIfSet("aud", body.Aud)
      .StringIfSet("other_publickey", body.OtherPublicKey)
      .StringIfSet("key_context", body.KeyContext)
      .EndObject();
  return w.Take();
}

// Unlike in a key request, "iat" and "exp" are written even when they are 0, so the caller has to
// fill them in.
std::string ToJSON(const RefreshRequestBody& body) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("client_id").String(body.ClientID)
      .Key("iss").String(body.Iss)
      .Key("aud").String(body.Aud)
      .Key("iat").Int(body.Iat)
      .Key("exp").Int(body.Exp)
      .Key("nonce").String(body.Nonce)
      .Key("request_nonce").String(body.RequestNonce)
      .Key("scope").String(body.Scope);
  // The chain is split here because the helper takes the writer itself; this puts "jwe_crypto"
  // between "scope" and "grant_type".
  WriteJWECrypto(w, body.JWECrypto);
  w.Key("grant_type").String(body.GrantType)
      .Key("refresh_token").String(body.RefreshToken)
      .EndObject();
  return w.Take();
}

std::expected<std::string, std::string> SignRequest(const Key& deviceSigningKey,
                                                    std::string_view keyID,
                                                    std::string_view claimsJSON,
                                                    std::string_view type) {
  // The type comes before the claims here but after them in this function's own parameters. All
  // three texts are string views, so the compiler would not notice a swap.
  return SignCompactES256(deviceSigningKey, keyID, type, claimsJSON);
}

}  // namespace protocol::client
