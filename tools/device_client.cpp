/*
 * Builds signed token requests, posts them, decrypts the answers and checks them against what was
 * sent. The claims for a login, refresh, key request or key exchange pass through one signing
 * template, which returns the token together with the PartyVInfo bytes and nonce needed to judge
 * the answer. Login and refresh then share the ID token check. A key exchange depends on an
 * earlier successful key request for the same directory, because the key context kept there is the
 * only state that links the two. Errors travel up as a Failure whose kind tells local, transport
 * and answer problems apart.
 */
#include "tools/device_client.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>

#include <ctime>
#include <memory>

#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/client/assertion_writer.h"
#include "protocol/client/request_writer.h"
#include "protocol/client/response_reader.h"
#include "pkg/base/clock.h"
#include "pkg/base/error_text.h"
#include "protocol/jwe.h"
#include "protocol/jws.h"
#include "protocol/messages.h"
#include "protocol/openssl_util.h"
#include "protocol/responses.h"

namespace device {
namespace {

namespace json = boost::json;

std::unexpected<Failure> Fail(Failure::Kind kind, std::string text) {
  return std::unexpected(Failure{kind, std::move(text)});
}

// Takes the whole expected, whatever its value type, so that callers can pass the failed result
// directly. Call it only after testing for failure, since it reads error() unconditionally.
template <typename T>
std::unexpected<Failure> LocalFailure(const std::expected<T, std::string>& failed) {
  return Fail(Failure::kLocal, failed.error());
}

// Drops every trailing slash of the base, so "BASE//" and "/token" join as "BASE/token". The path
// has to bring its own leading slash.
std::string URL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Fail(Failure::kBadAnswer, std::string(what) + " is not a JSON object");
  return std::move(value.get_object());
}

// A missing member and one that is not a string both read as empty, so callers for whom the member
// is mandatory test for empty text themselves.
std::string Text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A random token, base64url.
std::expected<std::string, std::string> RandomText(std::size_t bytes) {
  auto random = protocol::RandomBytes(bytes);
  if (!random) return std::unexpected(random.error());
  return protocol::Base64URL(*random);
}

// The header fields shared by every request, and the token signed with the
// device signing key.
template <typename Body>
Result<SignedRequest> Sign(const Identity& identity, Body body, std::string_view version,
                           const RequestOptions& options,
                           std::string_view type = protocol::client::kLoginRequestType) {
  // A nonce already in the body is kept. SignLogin relies on this when it seals an assertion,
  // because the assertion carries the same nonce as the outer claims; replacing it here would make
  // the two differ.
  if (body.Nonce.empty()) {
    auto nonce = RandomText(16);
    if (!nonce) return LocalFailure(nonce);
    body.Nonce = *nonce;
  }
  body.JWECrypto = {"ECDH-ES", "A256GCM", options.apv};
  if (body.JWECrypto.Apv.empty()) {
    auto apv = RandomText(32);
    if (!apv) return LocalFailure(apv);
    body.JWECrypto.Apv = *apv;
  }
  // The request carries the apv as text, while opening the answer needs its decoded bytes, so both
  // forms come from the same value. Decoding before signing also stops a malformed apv from the
  // options as a local failure, before anything is posted.
  auto party_v_info = protocol::DecodeBase64URL(body.JWECrypto.Apv);
  if (!party_v_info) return Fail(Failure::kLocal, "the apv is not base64url");
  auto token = protocol::client::SignRequest(identity.signing, identity.signing_key_id,
                                             protocol::client::ToJSON(body), type);
  if (!token) return LocalFailure(token);
  // The nonce is returned beside the token so that PostLogin can compare it with the ID token's
  // claim without parsing the request again.
  return SignedRequest{std::move(*token), std::string(version), std::move(*party_v_info), body.Nonce};
}

// The claims common to key requests and key exchanges; SignKeyExchange adds its context and public
// key on top. The nonce is left empty for Sign to fill. Exp is counted from the stored Iat rather
// than from a second clock reading, so an Iat of 1000 always gives an Exp of 1300.
protocol::KeyRequestBody KeyRequestClaims(std::string_view type, std::string_view user, std::string_view request_nonce,
                                          const RequestOptions& options) {
  protocol::KeyRequestBody body;
  body.RequestType = type;
  body.RequestNonce = request_nonce;
  body.Version = "2.0";
  body.Iss = options.client_id;
  body.Sub = user;
  body.Username = user;
  body.KeyPurpose = "user_unlock";
  body.Iat = base::Now();
  body.Exp = body.Iat + 300;
  return body;
}

// A 200 answer to a request of `url`.
Result<Response> Answer(std::expected<Response, std::string> response, const std::string& url) {
  // The checks run from the outside in: no response at all, then the status, then the size. An
  // oversized answer with status 500 is therefore reported as kTransport, and only an oversized
  // 200 as kBadAnswer.
  if (!response) return Fail(Failure::kTransport, response.error());
  if (response->status != 200) {
    return Fail(Failure::kTransport, url + " answered status " + std::to_string(response->status));
  }
  if (response->oversized) {
    return Fail(Failure::kBadAnswer, url + " answered more than " + std::to_string(kMaxResponseBody) + " bytes");
  }
  return std::move(*response);
}

Result<std::string> Fetch(HttpClient& http, const std::string& url) {
  auto response = Answer(http.Get(url), url);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

// The member `key` of an answer's object.
Result<json::value> Member(const json::object& object, std::string_view key, std::string_view what) {
  // Unlike Text, this accepts a value of any JSON type and reports absence as a failure, so a
  // member that is present but null still passes. KeyRequest uses it to hand on "exp" and "iat"
  // just as the server sent them.
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return Fail(Failure::kBadAnswer, std::string(what) + " has no \"" + std::string(key) + "\"");
  return *v;
}

std::string ASN1TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  // OpenSSL fills the tm in GMT, which is why the format can end in a literal Z without any zone
  // conversion. A time that does not convert gives empty text instead of failing the whole
  // summary.
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string NameText(const X509_NAME* name) {
  protocol::openssl::BIOPtr bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 form lists the name's parts in reverse of their encoded order: O=Example followed
  // by CN=mac prints as CN=mac,O=Example.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return protocol::openssl::BIOContents(bio.get());
}

using protocol::openssl::X509Ptr;

Result<X509Ptr> ParseCertificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it works on this local copy.
  const unsigned char* p = protocol::openssl::Bytes(der);
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The failure is kBadAnswer because certificates normally arrive in an answer; KeyExchange,
  // which reads a kept one, changes the kind to kLocal.
  if (!certificate) return Fail(Failure::kBadAnswer, base::OpenSSLError("certificate"));
  return certificate;
}

Result<std::string> CertificateDER(const std::string& base64url) {
  auto der = protocol::DecodeBase64URL(base64url);
  if (!der) return Fail(Failure::kBadAnswer, "the certificate is not base64url");
  return std::move(*der);
}

}  // namespace

Result<SignedRequest> SignLogin(const Identity& identity, std::string_view user, std::string_view password,
                                std::string_view request_nonce, const RequestOptions& options) {
  protocol::IDTokenRequestBody body;
  body.RequestNonce = request_nonce;
  body.Scope = "openid offline_access urn:apple:platformsso";
  body.GrantType = "password";
  body.Iss = options.client_id;
  body.Password = password;
  body.Sub = user;
  body.Username = user;
  body.ClientID = options.client_id;
  body.RequestedGroups = options.groups;
  // With an encryption key the password travels only inside the sealed assertion. The outer token
  // is signed, not encrypted, so a password left in its claims could be read by whoever sees the
  // token.
  if (options.encrypt_to) {
    // The nonce is drawn here instead of in Sign because the assertion has to contain it before it
    // is sealed.
    auto nonce = RandomText(16);
    if (!nonce) return LocalFailure(nonce);
    body.Nonce = *nonce;
    // One clock reading serves both times, so the assertion's lifetime is exactly 300.
    const std::int64_t now = base::Now();
    const protocol::AssertionClaims claims{.Aud = options.assertion_audience.empty() ? options.client_id : options.assertion_audience,
                                           .Iat = now,
                                           .Exp = now + 300,
                                           .Iss = std::string(user),
                                           .Sub = std::string(user),
                                           .Nonce = body.Nonce,
                                           .Scope = body.Scope,
                                           .Password = std::string(password),
                                           .RequestNonce = std::string(request_nonce)};
    auto sealed = protocol::client::SealAssertion(claims, *options.encrypt_to, options.apv_prefix);
    if (!sealed) return LocalFailure(sealed);
    // These lines turn the password grant set up above into an assertion grant. Clearing the
    // password belongs to the switch: body.Password was filled before the branch was taken.
    body.GrantType = protocol::kJWTBearerGrant;
    body.Password.clear();
    body.Assertion = *std::move(sealed);
  }
  return Sign(identity, std::move(body), "1.0", options);
}

Result<SignedRequest> SignKeyRequest(const Identity& identity, std::string_view user, std::string_view request_nonce,
                                     const RequestOptions& options) {
  return Sign(identity, KeyRequestClaims("key_request", user, request_nonce, options), "2.0", options);
}

Result<SignedRequest> SignKeyExchange(const Identity& identity, std::string_view user, std::string_view request_nonce,
                                      std::string_view key_context, std::string_view public_point,
                                      const RequestOptions& options) {
  protocol::KeyRequestBody body = KeyRequestClaims("key_exchange", user, request_nonce, options);
  body.KeyContext = key_context;
  // The point arrives as raw bytes and goes out in standard base64, not the base64url used for the
  // apv and nonce. KeyExchange encodes its expected secret with the same standard alphabet.
  body.OtherPublicKey = protocol::Base64Std(public_point);
  return Sign(identity, std::move(body), "2.0", options);
}

Result<SignedRequest> SignRefresh(const Identity& identity, std::string_view refresh_token,
                                  std::string_view request_nonce, const RequestOptions& options) {
  protocol::client::RefreshRequestBody body;
  body.ClientID = options.client_id;
  body.Iss = options.client_id;
  // Taken as it stands, even when empty: the default of BASE/token is filled in by Refresh, so a
  // direct caller has to set the audience itself.
  body.Aud = options.audience;
  body.Iat = base::Now();
  body.Exp = body.Iat + 300;
  body.RequestNonce = request_nonce;
  body.Scope = "openid offline_access urn:apple:platformsso";
  body.RefreshToken = refresh_token;
  // The explicit type replaces the template's default login type; this is the only caller that
  // passes one.
  return Sign(identity, std::move(body), "1.0", options, protocol::client::kRefreshRequestType);
}

FormFields TokenForm(const SignedRequest& request) {
  return {{"assertion", request.token}, {"platform_sso_version", request.version}};
}

Result<std::string> PostRequest(HttpClient& http, std::string_view base, const Identity& identity,
                                const SignedRequest& request) {
  const std::string url = URL(base, "/token");
  auto response = Answer(http.PostForm(url, TokenForm(request)), url);
  if (!response) return std::unexpected(response.error());
  // This test has to come before the content type check: a refusal is an empty 200 answer, and it
  // would otherwise be at risk of being reported as kBadAnswer for its content type.
  if (response->body.empty()) return Fail(Failure::kEmptyAnswer, "the server answered with an empty body");
  if (response->content_type != protocol::kLoginResponseContentType) {
    return Fail(Failure::kBadAnswer, "the answer's content type is \"" + response->content_type + "\"");
  }
  // The answer is encrypted to the device's encryption key, and the PartyVInfo takes part in
  // deriving the content key. It must therefore be the one from this very request; an answer made
  // for another apv does not open.
  auto opened = protocol::client::OpenResponse(response->body, identity.encryption, request.party_v_info);
  if (!opened) return Fail(Failure::kBadAnswer, "the answer does not open: " + opened.error());
  return std::move(opened->plaintext);
}

Result<std::string> FetchNonce(HttpClient& http, std::string_view base) {
  auto body = Fetch(http, URL(base, "/nonce"));
  if (!body) return std::unexpected(body.error());
  auto object = ParseObject(*body, "the nonce answer");
  if (!object) return std::unexpected(object.error());
  std::string nonce = Text(*object, "Nonce");
  if (nonce.empty()) return Fail(Failure::kBadAnswer, "the nonce answer has no \"Nonce\"");
  return nonce;
}

Result<protocol::Key> FetchEncryptionKey(HttpClient& http, std::string_view base) {
  auto jwks = Fetch(http, URL(base, "/.well-known/jwks.json"));
  if (!jwks) return std::unexpected(jwks.error());
  boost::system::error_code ec;
  const json::value document = json::parse(*jwks, ec);
  // The parse error is looked at before the document, so broken JSON, a non-object and a missing
  // "keys" all end as a null pointer and reach the one failure at the end.
  const json::value* keys = !ec && document.is_object() ? document.as_object().if_contains("keys") : nullptr;
  if (keys != nullptr && keys->is_array()) {
    for (const json::value& key : keys->as_array()) {
      if (!key.is_object() || Text(key.as_object(), "use") != "enc" || Text(key.as_object(), "kty") != "EC") continue;
      auto x = protocol::DecodeBase64URL(Text(key.as_object(), "x"));
      auto y = protocol::DecodeBase64URL(Text(key.as_object(), "y"));
      // P-256 coordinates are 32 bytes each; with the leading 0x04 that marks an uncompressed
      // point they make 1 + 32 + 32 = 65 bytes. The first EC key marked "enc" decides the result:
      // if it is malformed the search stops, and no later entry is tried.
      if (!x || !y || x->size() != 32 || y->size() != 32) break;
      auto point = protocol::P256KeyFromPoint("\x04" + *x + *y);
      if (!point) break;
      return *std::move(point);
    }
  }
  return Fail(Failure::kBadAnswer, "the server's key set has no encryption key (LANYARD_ENCRYPTED_PASSWORD)");
}

Result<json::object> VerifyIDToken(std::string_view id_token, std::string_view jwks) {
  auto token = protocol::ParseJWS(id_token);
  if (!token) return Fail(Failure::kBadAnswer, "the ID token: " + token.error());
  // The key id is read before any signature has been checked, so it serves only to select a key.
  // No claims are returned until VerifyJWS has passed with that key.
  const std::string& kid = token->signatures.front().header.KeyID;
  auto document = ParseObject(jwks, "the JWKS document");
  if (!document) return std::unexpected(document.error());
  const json::value* keys = document->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return Fail(Failure::kBadAnswer, "the JWKS document has no \"keys\"");
  for (const json::value& entry : keys->get_array()) {
    // Entries with other key ids are skipped, but the first match is final: bad coordinates or a
    // failed signature return at once instead of trying another entry. If nothing matches, the
    // loop runs out and the failure names the key id.
    if (!entry.is_object() || Text(entry.get_object(), "kid") != kid) continue;
    auto x = protocol::DecodeBase64URL(Text(entry.get_object(), "x"));
    auto y = protocol::DecodeBase64URL(Text(entry.get_object(), "y"));
    if (!x || !y) return Fail(Failure::kBadAnswer, "the JWKS key " + kid + " has bad coordinates");
    auto key = protocol::P256KeyFromPoint("\x04" + *x + *y);
    if (!key) return Fail(Failure::kBadAnswer, "the JWKS key " + kid + ": " + key.error());
    auto payload = protocol::VerifyJWS(*token, *key);
    if (!payload) return Fail(Failure::kBadAnswer, "the ID token does not verify: " + payload.error());
    // The claims are parsed from the payload that VerifyJWS returned, which ties them to the
    // checked signature.
    return ParseObject(*payload, "the ID token's claims");
  }
  return Fail(Failure::kBadAnswer, "the JWKS document has no key \"" + kid + "\"");
}

namespace {

// Posts a login or refresh, opens the answer and checks its ID token against
// the server's JWKS document and the request's "nonce".
Result<LoginResult> PostLogin(HttpClient& http, std::string_view base, const Identity& identity,
                              const SignedRequest& request) {
  auto plaintext = PostRequest(http, base, identity, request);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto body = ParseObject(*plaintext, "the login response");
  if (!body) return std::unexpected(body.error());
  const std::string id_token = Text(*body, "id_token");
  // The token is copied out first and then removed, so callers get the response body without it
  // and read its contents from the verified claims.
  body->erase("id_token");
  // The key set is fetched anew for each login or refresh, so a signing key the server has newly
  // published is found without any cache to renew.
  auto jwks = Fetch(http, URL(base, "/.well-known/jwks.json"));
  if (!jwks) return std::unexpected(jwks.error());
  auto claims = VerifyIDToken(id_token, *jwks);
  if (!claims) return std::unexpected(claims.error());
  // This ties the ID token to this request: a correctly signed token from an earlier login carries
  // another nonce and is turned away. A missing claim reads as empty text and fails too, since
  // Sign never leaves the request's nonce empty.
  if (Text(*claims, "nonce") != request.nonce) {
    return Fail(Failure::kBadAnswer, "the ID token's nonce is not the request's");
  }
  return LoginResult{std::move(*body), std::move(*claims)};
}

}  // namespace

Result<LoginResult> Login(HttpClient& http, std::string_view base, const Identity& identity, std::string_view user,
                          std::string_view password, const RequestOptions& options) {
  // Two nonces are in play. This one comes from the server and goes back to it as the request
  // nonce; the other is drawn by the device while signing and is expected back in the ID token.
  auto request_nonce = FetchNonce(http, base);
  if (!request_nonce) return std::unexpected(request_nonce.error());
  auto request = SignLogin(identity, user, password, *request_nonce, options);
  if (!request) return std::unexpected(request.error());
  return PostLogin(http, base, identity, *request);
}

Result<LoginResult> Refresh(HttpClient& http, std::string_view base, const Identity& identity,
                            std::string_view refresh_token, RequestOptions options) {
  auto request_nonce = FetchNonce(http, base);
  if (!request_nonce) return std::unexpected(request_nonce.error());
  // The options are taken by value, so filling in the default changes this copy and not the
  // caller's. URL joins it the same way as the address PostRequest posts to, so the two agree even
  // if the base ends in a slash.
  if (options.audience.empty()) options.audience = URL(base, "/token");
  auto request = SignRefresh(identity, refresh_token, *request_nonce, options);
  if (!request) return std::unexpected(request.error());
  return PostLogin(http, base, identity, *request);
}

Result<json::object> CertificateSummary(std::string_view der) {
  auto certificate = ParseCertificate(der);
  if (!certificate) return std::unexpected(certificate.error());
  X509* c = certificate->get();
  // Serial numbers can be longer than 64 bits, so the value goes through a big number and is
  // reported as decimal text rather than as a JSON number.
  protocol::openssl::BNPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
  char* serial_text = BN_bn2dec(serial.get());
  json::array usage;
  const std::uint32_t bits = X509_get_key_usage(c);
  const std::pair<std::uint32_t, const char*> kUsages[] = {
      {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
      {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
      {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
      {KU_CRL_SIGN, "cRLSign"}};
  // OpenSSL returns UINT32_MAX when the certificate has no key usage extension. Without this test
  // every bit would look set and all seven usages would be listed; with it the array stays empty.
  // A certificate with the digital signature and key agreement bits gives just "digitalSignature"
  // and "keyAgreement".
  if (bits != UINT32_MAX) {
    for (const auto& [bit, name] : kUsages) {
      if (bits & bit) usage.emplace_back(name);
    }
  }
  json::object summary{{"subject", NameText(X509_get_subject_name(c))},
                       {"issuer", NameText(X509_get_issuer_name(c))},
                       {"serial", serial_text != nullptr ? serial_text : ""},
                       {"not_before", ASN1TimeText(X509_get0_notBefore(c))},
                       {"not_after", ASN1TimeText(X509_get0_notAfter(c))},
                       {"key_usage", std::move(usage)}};
  // BN_bn2dec allocates its text with OpenSSL's allocator, so it is released the same way, and
  // only now that the summary holds its own copy. Freeing null does nothing.
  OPENSSL_free(serial_text);
  return summary;
}

Result<json::object> KeyRequest(HttpClient& http, std::string_view base, const Identity& identity,
                                std::string_view user, std::string_view dir, const RequestOptions& options) {
  auto request_nonce = FetchNonce(http, base);
  if (!request_nonce) return std::unexpected(request_nonce.error());
  auto request = SignKeyRequest(identity, user, *request_nonce, options);
  if (!request) return std::unexpected(request.error());
  auto plaintext = PostRequest(http, base, identity, *request);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto body = ParseObject(*plaintext, "the key request response");
  if (!body) return std::unexpected(body.error());
  const KeyContext context{Text(*body, "certificate"), Text(*body, "key_context")};
  // The context is what a later exchange sends back to the server, so an answer without one is
  // useless even if its certificate is good.
  if (context.key_context.empty()) return Fail(Failure::kBadAnswer, "the answer has no key context");
  auto der = CertificateDER(context.certificate);
  if (!der) return std::unexpected(der.error());
  auto summary = CertificateSummary(*der);
  if (!summary) return std::unexpected(summary.error());
  auto exp = Member(*body, "exp", "the key request response");
  auto iat = Member(*body, "iat", "the key request response");
  if (!exp) return std::unexpected(exp.error());
  if (!iat) return std::unexpected(iat.error());
  // Saving comes last, after the certificate has parsed and both times were found, so a bad answer
  // does not replace the context kept from an earlier request.
  if (auto kept = SaveKeyContext(context, dir); !kept) return LocalFailure(kept);
  return json::object{{"certificate", std::move(*summary)}, {"exp", std::move(*exp)}, {"iat", std::move(*iat)}};
}

Result<json::object> KeyExchange(HttpClient& http, std::string_view base, const Identity& identity,
                                 std::string_view user, std::string_view dir, const RequestOptions& options) {
  // Everything local is done before the first network call: a missing context or an unreadable
  // certificate fails without using up a server nonce.
  auto context = LoadKeyContext(dir);
  if (!context) return LocalFailure(context);
  auto der = CertificateDER(context->certificate);
  // The same decoding and parsing errors count as kBadAnswer for a fresh answer, but here the
  // certificate comes from the device's own directory, so the kind becomes kLocal.
  if (!der) return Fail(Failure::kLocal, "the kept " + der.error().text);
  auto certificate = ParseCertificate(*der);
  if (!certificate) return Fail(Failure::kLocal, "the kept " + certificate.error().text);
  EVP_PKEY* certificate_key = X509_get0_pubkey(certificate->get());
  // X509_get0_pubkey only lends the key, which still belongs to the certificate. The extra
  // reference is for peer to own; without it the key would be released twice, once by each owner.
  if (certificate_key == nullptr || EVP_PKEY_up_ref(certificate_key) != 1) {
    return Fail(Failure::kLocal, "the kept certificate has no usable public key");
  }
  const protocol::Key peer(certificate_key);
  auto own = protocol::GenerateP256Key();
  if (!own) return LocalFailure(own);
  auto point = protocol::P256PublicPoint(*own);
  // The expected result is worked out in advance from the device's private key and the
  // certificate's public key. ECDH gives the same secret from the certificate's private key and
  // the device's public point, so a server holding that private key can return it.
  auto expected = protocol::DeriveSharedSecret(*own, peer);
  if (!point) return LocalFailure(point);
  if (!expected) return LocalFailure(expected);

  auto request_nonce = FetchNonce(http, base);
  if (!request_nonce) return std::unexpected(request_nonce.error());
  auto request = SignKeyExchange(identity, user, *request_nonce, context->key_context, *point, options);
  if (!request) return std::unexpected(request.error());
  auto plaintext = PostRequest(http, base, identity, *request);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto body = ParseObject(*plaintext, "the key exchange response");
  if (!body) return std::unexpected(body.error());
  const std::string key = Text(*body, "key");
  const std::string expected_key = protocol::Base64Std(*expected);
  // A wrong key is not a Failure: the call succeeds with "matches" false and shows both values, so
  // the caller has to look at that member. The returned context is likewise only compared and
  // reported; the kept one is not updated.
  return json::object{{"key", key},
                      {"expected_key", expected_key},
                      {"matches", key == expected_key},
                      {"key_context_returned", Text(*body, "key_context") == context->key_context}};
}

}  // namespace device
