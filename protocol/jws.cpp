/*
 * Parses signed tokens, verifies them against a caller's key and produces ES256 tokens. Both
 * serializations end in the same JWS value, which keeps the signed text beside the decoded bytes
 * so that verification can rebuild the signing input without re-encoding anything. Parsing checks
 * only the form; algorithm, critical names, curve and signature are judged in VerifyJWS, so a
 * parsed payload is unverified until that call succeeds. The claim readers run on the payload
 * VerifyJWS returns, never on one that failed.
 */
#include "protocol/jws.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <boost/json.hpp>

#include "protocol/base64.h"
#include "protocol/ecdsa.h"
#include "pkg/base/json.h"
#include "pkg/base/print.h"

namespace protocol {
namespace {

namespace json = boost::json;

std::unexpected<std::string> Error(std::string text) { return std::unexpected(std::move(text)); }

// Drops the six ASCII white-space characters wherever they stand, so a token wrapped over several
// lines parses. Base64url text has none of its own to lose.
std::string RemoveWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

// Returns a shorter view of the same characters, so the caller's buffer must stay alive.
std::string_view TrimPadding(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return text;
}

// `what` names the part in the error text. Padding is removed first, so both padded and unpadded
// input reach the decoder in one form.
std::expected<std::string, std::string> DecodePart(std::string_view text, std::string_view what) {
  auto bytes = DecodeBase64URL(TrimPadding(text));
  if (!bytes) return Error("jws: " + std::string(what) + " is not base64url");
  return std::move(*bytes);
}

std::expected<json::object, std::string> ParseObject(std::string_view text, std::string_view what) {
  // With an error code passed in, malformed JSON is reported through `ec` instead of an exception.
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Error("jws: " + std::string(what) + " is not a JSON object");
  return std::move(value.get_object());
}

// A text member of a JSON object; absent and null give the empty text.
std::expected<std::string, std::string> TextMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  // Callers cannot tell a missing member from an empty one. A missing "alg" becomes "", which
  // later matches no supported algorithm.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Error("jws: \"" + std::string(key) + "\" is not a string");
  return std::string(v->get_string());
}

// One signature from its protected header text (base64url), its unprotected
// header and its signature text; `b64` receives the payload encoding.
std::expected<JWSSignature, std::string> ParseSignature(std::string_view protected_text,
                                                        const json::object& unprotected,
                                                        std::string_view signature_text,
                                                        bool& b64) {
  JWSSignature sig;
  // The text is kept without padding because this form goes into the signing input.
  sig.protected_text = TrimPadding(protected_text);
  json::object protected_header;
  // A signature may have no protected header at all. Its "alg" and "kid" can then come only from
  // the unprotected one.
  if (!sig.protected_text.empty()) {
    auto header_bytes = DecodePart(sig.protected_text, "protected header");
    if (!header_bytes) return std::unexpected(header_bytes.error());
    auto parsed = ParseObject(*header_bytes, "protected header");
    if (!parsed) return std::unexpected(parsed.error());
    protected_header = std::move(*parsed);
  }
  // The protected header stays separate from the merged copy, because "b64" and "crit" are read
  // from it alone.
  json::object merged = protected_header;
  for (const auto& member : unprotected) {
    // Both members change how the signature is processed, so they are refused where the signature
    // does not cover them.
    if (member.key() == "crit" || member.key() == "b64") {
      return Error("jws: \"" + std::string(member.key()) + "\" must be in the protected header");
    }
    // emplace does not overwrite, so a false result means the name is already present. An
    // unprotected member can therefore never replace a protected one.
    if (!merged.emplace(member.key(), member.value()).second) {
      return Error("jws: header member \"" + std::string(member.key()) + "\" occurs twice");
    }
  }
  auto kid = TextMember(merged, "kid");
  auto alg = TextMember(merged, "alg");
  if (!kid) return std::unexpected(kid.error());
  if (!alg) return std::unexpected(alg.error());
  sig.header = {std::move(*kid), std::move(*alg)};

  // Without a "b64" member the payload is base64url, the default of RFC 7515.
  b64 = true;
  if (const json::value* v = protected_header.if_contains("b64")) {
    if (!v->is_bool()) return Error("jws: \"b64\" is not a boolean");
    b64 = v->get_bool();
  }
  if (const json::value* v = protected_header.if_contains("crit")) {
    // An empty list is refused as well. The names are only collected here; VerifyJWS decides which
    // of them are supported.
    if (!v->is_array() || v->get_array().empty()) return Error("jws: \"crit\" is not a list of names");
    for (const json::value& name : v->get_array()) {
      if (!name.is_string()) return Error("jws: \"crit\" is not a list of names");
      sig.critical.emplace_back(name.get_string());
    }
  }
  auto signature = DecodePart(signature_text, "signature");
  if (!signature) return std::unexpected(signature.error());
  sig.signature = std::move(*signature);
  return sig;
}

// Sets the payload from its text in the token; unencoded when `b64` is false.
std::expected<void, std::string> SetPayload(JWS& jws, std::string_view text, bool b64) {
  // An unencoded payload is signed as it stands, so the signed text and the payload bytes are the
  // same.
  if (!b64) {
    jws.payload = jws.payload_text = text;
    return {};
  }
  // The trimmed text is stored as the signed form, and the payload is decoded from that same text.
  jws.payload_text = TrimPadding(text);
  auto bytes = DecodePart(jws.payload_text, "payload");
  if (!bytes) return std::unexpected(bytes.error());
  jws.payload = std::move(*bytes);
  return {};
}

std::expected<JWS, std::string> ParseCompact(std::string_view token) {
  const std::size_t dot1 = token.find('.');
  // The test for a missing first dot matters: npos + 1 wraps to 0 and would start the search again
  // at the beginning.
  const std::size_t dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  // A third dot is refused too. For "a.b.c" the dots are at 1 and 3, which gives the header "a",
  // the payload "b" and the signature "c".
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos) {
    return Error("jws: compact token must have three parts");
  }
  JWS jws;
  bool b64 = true;
  // The compact form has no place for an unprotected header, so an empty one is passed.
  auto sig = ParseSignature(token.substr(0, dot1), json::object(), token.substr(dot2 + 1), b64);
  if (!sig) return std::unexpected(sig.error());
  jws.signatures.push_back(std::move(*sig));
  if (auto set = SetPayload(jws, token.substr(dot1 + 1, dot2 - dot1 - 1), b64); !set) {
    return std::unexpected(set.error());
  }
  return jws;
}

// One entry of "signatures", or the flattened form's top level.
std::expected<JWSSignature, std::string> ParseSignatureObject(const json::object& object, bool& b64) {
  // An absent "protected" reads as empty text, which ParseSignature accepts, whereas "signature"
  // is required.
  auto protected_text = TextMember(object, "protected");
  if (!protected_text) return std::unexpected(protected_text.error());
  const json::value* signature = object.if_contains("signature");
  if (signature == nullptr || !signature->is_string()) return Error("jws: missing signature");
  json::object unprotected;
  // A null "header" counts as absent.
  if (const json::value* header = object.if_contains("header"); header && !header->is_null()) {
    if (!header->is_object()) return Error("jws: \"header\" is not an object");
    unprotected = header->get_object();
  }
  return ParseSignature(*protected_text, unprotected, signature->get_string(), b64);
}

std::expected<JWS, std::string> ParseJSON(std::string_view token) {
  auto object = ParseObject(token, "token");
  if (!object) return std::unexpected(object.error());
  const json::value* payload = object->if_contains("payload");
  if (payload == nullptr || !payload->is_string()) return Error("jws: missing payload");

  JWS jws;
  // One entry per signature, in the same order. The payload can be decoded only after all of them
  // are known to agree.
  std::vector<bool> encodings;
  auto add = [&](const json::object& entry) -> std::expected<void, std::string> {
    bool b64 = true;
    auto sig = ParseSignatureObject(entry, b64);
    if (!sig) return std::unexpected(sig.error());
    jws.signatures.push_back(std::move(*sig));
    encodings.push_back(b64);
    return {};
  };
  // The presence of "signatures" selects the general form. Mixing in top-level signature members
  // is an error, as it would leave unclear which signature counts.
  if (const json::value* list = object->if_contains("signatures")) {
    if (object->contains("signature") || object->contains("protected") || object->contains("header")) {
      return Error("jws: both general and flattened members");
    }
    if (!list->is_array()) return Error("jws: \"signatures\" is not a list");
    for (const json::value& entry : list->get_array()) {
      if (!entry.is_object()) return Error("jws: a signature is not an object");
      if (auto added = add(entry.get_object()); !added) return std::unexpected(added.error());
    }
  } else if (auto added = add(*object); !added) {
    return std::unexpected(added.error());
  }
  // An empty "signatures" list ends here, which also makes the front() calls below valid.
  if (encodings.empty()) return Error("jws: no signatures");
  // All signatures share one payload text, so it must have one meaning: either encoded or not.
  for (bool b64 : encodings) {
    if (b64 != encodings.front()) return Error("jws: signatures disagree on \"b64\"");
  }
  if (auto set = SetPayload(jws, payload->get_string(), encodings.front()); !set) {
    return std::unexpected(set.error());
  }
  return jws;
}

// One row ties a name to its digest, curve and signature size, so the token's "alg" cannot pair a
// digest with a foreign curve.
struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
  int curve;
  std::size_t half;  // bytes of r and of s
};

// Each half is the curve's field size rounded up to whole bytes: 521 bits need 66, so an ES512
// signature is 132 bytes long.
constexpr Algorithm kAlgorithms[] = {
    {"ES256", EVP_sha256, NID_X9_62_prime256v1, 32},
    {"ES384", EVP_sha384, NID_secp384r1, 48},
    {"ES512", EVP_sha512, NID_secp521r1, 66},
};

// Verifies and reads the payload into a record; failures are printed.
template <typename Record>
std::expected<Record, std::string> VerifyAndRead(
    const JWS& jws, const Key& key,
    std::expected<Record, std::string> (*read)(std::string_view)) {
  // `read` is called only with a verified payload. A verification error takes the place of the
  // record and is printed in the same way as a claim error.
  auto payload = VerifyJWS(jws, key);
  std::expected<Record, std::string> record =
      payload ? read(*payload) : std::unexpected(payload.error());
  if (!record) base::Println(record.error());
  return record;
}

}  // namespace

std::expected<JWS, std::string> ParseJWS(std::string_view token) {
  // This stripped copy is local, but the returned JWS holds its own strings, so neither it nor
  // `token` has to outlive the call. Empty input goes to ParseCompact and fails there for lack of
  // three parts.
  const std::string text = RemoveWhiteSpace(token);
  return text.starts_with('{') ? ParseJSON(text) : ParseCompact(text);
}

std::expected<std::string, std::string> VerifyJWS(const JWS& jws, const Key& key) {
  // The parser accepts several signatures, but here one must stand for the whole token, so zero or
  // two are both refused.
  if (jws.signatures.size() != 1) return Error("jws: token must carry exactly one signature");
  const JWSSignature& sig = jws.signatures.front();
  // A critical name that is not understood must fail the token. "b64" passes because
  // ParseSignature and SetPayload have already acted on it.
  for (const std::string& name : sig.critical) {
    if (name != "b64") return Error("jws: unsupported critical header \"" + name + "\"");
  }
  const Algorithm* alg = nullptr;
  for (const Algorithm& a : kAlgorithms) {
    // The comparison is exact, so "es256" or an empty name finds no row.
    if (a.name == sig.header.Algorithm) alg = &a;
  }
  if (alg == nullptr) return Error("jws: unsupported algorithm \"" + sig.header.Algorithm + "\"");
  // The key has to fit the algorithm the token claims. CurveNID gives NID_undef for a key that is
  // not EC, which equals no curve in the table.
  if (CurveNID(key) != alg->curve) return Error("jws: key does not fit algorithm " + sig.header.Algorithm);
  // The signature is r and s side by side at fixed width, for example 64 bytes for ES256, not a
  // DER structure.
  if (sig.signature.size() != 2 * alg->half) return Error("jws: signature has the wrong length");
  // The signing input is rebuilt from the stored texts. Encoding the decoded header or payload
  // anew could give other characters and fail a good signature.
  const std::string input = sig.protected_text + "." + jws.payload_text;
  if (!VerifyRawECDSA(key, alg->digest(), input, sig.signature)) {
    return Error("jws: signature verification failed");
  }
  return jws.payload;
}

std::expected<std::pair<IDTokenRequestBody, std::vector<TokenHeader>>, std::string>
VerifyJWTAndReturnUserClaims(std::string_view requestPSSOV1JWT, const Key& deviceSigningPublicKey) {
  auto jws = ParseJWS(requestPSSOV1JWT);
  // Parse errors return before VerifyAndRead, which is the step that prints.
  if (!jws) return std::unexpected(jws.error());
  return VerifyJWTAndReturnUserClaims(*jws, deviceSigningPublicKey);
}

std::expected<std::pair<IDTokenRequestBody, std::vector<TokenHeader>>, std::string>
VerifyJWTAndReturnUserClaims(const JWS& requestPSSOV1JWT, const Key& deviceSigningPublicKey) {
  auto claims = VerifyAndRead(requestPSSOV1JWT, deviceSigningPublicKey, &ReadIDTokenRequestBody);
  if (!claims) return std::unexpected(claims.error());
  std::vector<TokenHeader> headers;
  // Verification has already required exactly one signature, so the list returned here has a
  // single entry.
  for (const JWSSignature& sig : requestPSSOV1JWT.signatures) headers.push_back(sig.header);
  return std::pair{std::move(*claims), std::move(headers)};
}

std::expected<KeyRequestBody, std::string> VerifyJWTAndReturnKeyRequestClaims(
    std::string_view requestPSSOV2JWT, const Key& deviceSigningPublicKey) {
  auto jws = ParseJWS(requestPSSOV2JWT);
  if (!jws) return std::unexpected(jws.error());
  return VerifyJWTAndReturnKeyRequestClaims(*jws, deviceSigningPublicKey);
}

std::expected<KeyRequestBody, std::string> VerifyJWTAndReturnKeyRequestClaims(const JWS& requestPSSOV2JWT,
                                                                             const Key& deviceSigningPublicKey) {
  // Only the reader differs from the version 1.0 path, and no headers are returned.
  return VerifyAndRead(requestPSSOV2JWT, deviceSigningPublicKey, &ReadKeyRequestBody);
}

std::expected<std::string, std::string> SignCompactES256(const Key& privateKey, std::string_view keyID,
                                                         std::string_view type, std::string_view payload) {
  if (!IsP256Key(privateKey)) return Error("jws: ES256 needs a P-256 private key");
  base::JSONWriter header;
  header.BeginObject()
      .Key("alg").String("ES256")
      .Key("kid").String(keyID)
      .Key("typ").String(type)
      .EndObject();
  // At this point `token` is exactly the signing input, header and payload joined by a dot. The
  // second dot may be added only after signing.
  std::string token = Base64URL(header.text()) + "." + Base64URL(payload);
  // 32 is the width of r and of s, matching the ES256 row that VerifyJWS uses.
  auto signature = SignRawECDSA(privateKey, EVP_sha256(), 32, token);
  if (!signature) return std::unexpected(signature.error());
  token += '.';
  token += Base64URL(*signature);
  return token;
}

std::expected<std::string, std::string> SignClaims(const Key& servicePrivateKey,
                                                   std::string_view keyID,
                                                   const IDTokenClaims& idClaims) {
  auto token = SignCompactES256(servicePrivateKey, keyID, "JWT", ToJSON(idClaims));
  // The error is printed and also returned, so the caller still has to check the result.
  if (!token) base::Print(token.error());
  return token;
}

}  // namespace protocol
