#include "protocol/responses.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/certificate.h"
#include "protocol/client/response_reader.h"
#include "protocol/signing_key.h"
#include "protocol/jws.h"
#include "protocol/openssl_util.h"
#include "protocol/tests/test_support.h"

namespace protocol {
namespace {

namespace json = boost::json;
using testing::NewKey;
using testing::Printed;

using openssl::X509Ptr;

std::vector<std::string> Keys(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// The decrypted body of a response as a JSON object.
json::object OpenBody(std::string_view jwe, const Key& device) {
  auto opened = client::OpenResponse(jwe, device);
  EXPECT_TRUE(opened) << opened.error();
  return opened ? json::parse(opened->plaintext).as_object() : json::object();
}

X509Ptr ParseCertificate(std::string_view der) {
  const unsigned char* p = openssl::Bytes(der);
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string OneLineName(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

TEST(LoginResponse, IDTokenInsideTheEncryptedBody) {
  auto jwks = CreateSigningKey();
  ASSERT_TRUE(jwks);
  const Key device = NewKey();
  IDTokenRequestBody request;
  request.ClientID = "client-1";
  request.Aud = "https://somewhere.else";
  request.JWECrypto.Apv = "QUJD";
  const std::vector<std::string> groups = {"software-install", "psso-standard-users"};

  std::expected<std::string, std::string> jwe;
  const std::string printed = Printed([&] {
    const IDTokenSubject subject{.shortname = "user", .fullname = "Full Name", .groups = groups,
                                 .email = "u@example", .upn = "u@EXAMPLE"};
    jwe = CreateIDTokenResponse({.issuer = "https://idp.example",
                                 .request = request,
                                 .subject = subject,
                                 .refresh_token = "refresh-0123456789",
                                 .service_key = *jwks->PrivateKey(),
                                 .service_key_id = jwks->KID,
                                 .device_key = device});
  });
  ASSERT_TRUE(jwe) << jwe.error();
  EXPECT_EQ(printed, "");
  auto opened = client::OpenResponse(*jwe, device, "ABC");
  ASSERT_TRUE(opened) << opened.error();
  const json::object body = json::parse(opened->plaintext).as_object();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"id_token", "refresh_token", "refresh_token_expires_in", "token_type"}));
  EXPECT_EQ(body.at("refresh_token"), "refresh-0123456789");
  EXPECT_EQ(body.at("refresh_token_expires_in"), 60000);
  EXPECT_EQ(body.at("token_type"), "Bearer");

  // The ID token verifies with the key as the key set publishes it (KID, X, Y).
  auto token = ParseJWS(body.at("id_token").as_string());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->signatures[0].header.KeyID, jwks->KID);
  const Key published = testing::KeyFromJWK(jwks->X, jwks->Y);
  auto payload = VerifyJWS(*token, published);
  ASSERT_TRUE(payload) << payload.error();
  const json::object claims = json::parse(*payload).as_object();
  EXPECT_EQ(Keys(claims), (std::vector<std::string>{"aud", "email", "exp", "groups", "iat", "iss", "name", "nonce", "sub", "upn"}));
  EXPECT_EQ(claims.at("aud"), "client-1");
  EXPECT_EQ(claims.at("iss"), "https://idp.example");
  EXPECT_EQ(claims.at("nonce"), "");
  EXPECT_EQ(claims.at("sub"), "user");
  EXPECT_EQ(claims.at("name"), "Full Name");
  EXPECT_EQ(claims.at("email"), "u@example");
  EXPECT_EQ(claims.at("upn"), "u@EXAMPLE");
  EXPECT_EQ(claims.at("groups"), json::value_from(groups));
  const std::int64_t lifetime = claims.at("exp").as_int64() - claims.at("iat").as_int64();
  EXPECT_TRUE(lifetime == 3600 || lifetime == 3599) << lifetime;
}

// A Mac whose clock runs ahead must not find "iat" in its future: it lies
// back by the skew, and "exp" stays an hour after the real time of issue.
TEST(LoginResponse, BackDatesIatAndCarriesTheRefreshLifetime) {
  auto jwks = CreateSigningKey();
  ASSERT_TRUE(jwks);
  const Key device = NewKey();
  IDTokenRequestBody request;
  const IDTokenSubject subject{.shortname = "user", .fullname = "user", .groups = {}, .email = "", .upn = ""};
  const std::int64_t before = base::Now();
  auto jwe = CreateIDTokenResponse({.issuer = "idp",
                                    .request = request,
                                    .subject = subject,
                                    .refresh_token = "r",
                                    .refresh_token_expires_in = 1234,
                                    .backdate = 60,
                                    .service_key = *jwks->PrivateKey(),
                                    .service_key_id = jwks->KID,
                                    .device_key = device});
  const std::int64_t after = base::Now();
  ASSERT_TRUE(jwe) << jwe.error();
  const json::object body = OpenBody(*jwe, device);
  EXPECT_EQ(body.at("refresh_token_expires_in"), 1234);
  auto token = ParseJWS(body.at("id_token").as_string());
  ASSERT_TRUE(token);
  const json::object claims = json::parse(token->payload).as_object();
  EXPECT_EQ(claims.size(), 10u);
  const std::int64_t iat = claims.at("iat").as_int64(), exp = claims.at("exp").as_int64();
  EXPECT_GE(iat, before - 60);
  EXPECT_LE(iat, after - 60);
  EXPECT_GE(exp, before + 3600);
  EXPECT_LE(exp, after + 3600);
}

TEST(KeyRequest, CertificateAndSealedKey) {
  const Key device = NewKey();
  const std::string context_key(32, '\x07');
  KeyRequestBody request;
  request.Username = "alice";
  auto jwe = CreateKeyRequestResponseClaims(request, device, context_key);
  ASSERT_TRUE(jwe) << jwe.error();
  const json::object body = OpenBody(*jwe, device);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"certificate", "exp", "iat", "key_context"}));
  const std::int64_t lifetime = body.at("exp").as_int64() - body.at("iat").as_int64();
  EXPECT_TRUE(lifetime == 300 || lifetime == 301) << lifetime;

  const X509Ptr cert = ParseCertificate(*DecodeBase64URL(body.at("certificate").as_string()));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(OneLineName(X509_get_subject_name(cert.get())), "/O=alice");
  EXPECT_EQ(OneLineName(X509_get_issuer_name(cert.get())), "/O=alice");
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days * 86400 + seconds - 31536000, 0) << "or one second more across a boundary";
  ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
  const int want_nids[] = {NID_key_usage, NID_ext_key_usage, NID_basic_constraints};
  const int want_critical[] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), want_nids[i]);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), want_critical[i]);
  }
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  Key cert_key(X509_get_pubkey(cert.get()));
  EXPECT_EQ(X509_verify(cert.get(), cert_key.get()), 1);

  // The key context opens under the device's key to the certificate's key.
  const std::string sealed = *DecodeBase64URL(body.at("key_context").as_string());
  auto pem = OpenAESGCM(context_key, sealed.substr(0, 12), sealed.substr(12), "");
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(sealed.size(), 12 + pem->size() + 16);
  auto key = ECPrivateKeyFromPEM(*pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key->get(), cert_key.get()), 1);
}

TEST(KeyRequest, EachCertificateHasSerialOneAndItsOwnKey) {
  auto a = GenerateCertificate("bob");
  auto b = GenerateCertificate("bob");
  ASSERT_TRUE(a && b);
  const X509Ptr ca = ParseCertificate(a->certificateDER);
  const X509Ptr cb = ParseCertificate(b->certificateDER);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cb.get())), 1);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), X509_get0_pubkey(cb.get())), 1);
  EXPECT_NE(a->keyPEM, b->keyPEM);
}

class KeyExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyRequestBody request;
    request.Username = "carol";
    auto jwe = CreateKeyRequestResponseClaims(request, device_, context_key_);
    ASSERT_TRUE(jwe) << jwe.error();
    const json::object body = OpenBody(*jwe, device_);
    key_context_ = std::string(body.at("key_context").as_string());
    cert_ = ParseCertificate(*DecodeBase64URL(body.at("certificate").as_string()));
    ASSERT_TRUE(cert_);
  }

  KeyRequestBody Exchange(std::string_view other_public_key, std::string_view key_context) {
    KeyRequestBody request;
    request.RequestType = "key_exchange";
    request.OtherPublicKey = other_public_key;
    request.KeyContext = key_context;
    return request;
  }

  // A key context sealed under the device's key exchange key.
  std::string Seal(std::string_view plaintext) {
    const std::string nonce(12, '\x01');
    return Base64URL(nonce + *SealAESGCM(context_key_, nonce, plaintext, ""));
  }

  const Key device_ = NewKey();
  const std::string context_key_ = std::string(32, '\x42');
  std::string key_context_;
  X509Ptr cert_;
};

TEST_F(KeyExchange, KeyIsTheECDHSecretBothSidesCompute) {
  const Key b = NewKey();
  auto jwe = CreateKeyExchangeResponseClaims(Exchange(Base64Std(*P256PublicPoint(b)), key_context_), device_, context_key_);
  ASSERT_TRUE(jwe) << jwe.error();
  const json::object body = OpenBody(*jwe, device_);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"exp", "iat", "key_context", "key"}));
  EXPECT_EQ(body.at("key_context").as_string(), key_context_);
  const std::string key_text(body.at("key").as_string());
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_TRUE(key_text.ends_with('='));
  Key cert_key(X509_get_pubkey(cert_.get()));
  EXPECT_EQ(*DecodeBase64Std(key_text), *DeriveSharedSecret(b, cert_key));
  const std::int64_t lifetime = body.at("exp").as_int64() - body.at("iat").as_int64();
  EXPECT_TRUE(lifetime == 300 || lifetime == 301) << lifetime;
}

TEST_F(KeyExchange, SharedSecretWithLeadingZeroKeepsAllBytes) {
  Key cert_key(X509_get_pubkey(cert_.get()));
  for (int i = 0; i < 5000; ++i) {
    const Key b = NewKey();
    const std::string z = *DeriveSharedSecret(b, cert_key);
    if (z[0] != '\0') continue;
    auto jwe = CreateKeyExchangeResponseClaims(Exchange(Base64Std(*P256PublicPoint(b)), key_context_), device_, context_key_);
    ASSERT_TRUE(jwe);
    EXPECT_EQ(OpenBody(*jwe, device_).at("key").as_string(), Base64Std(z));
    EXPECT_EQ(Base64Std(z).size(), 44u);
    return;
  }
  FAIL() << "no secret with a leading zero byte in 5000";
}

TEST_F(KeyExchange, Refusals) {
  const std::string point = Base64Std(*P256PublicPoint(NewKey()));
  std::string compressed = P256PublicPoint(NewKey())->substr(0, 33);
  compressed[0] = '\x02';
  std::string url_point;
  while (url_point.find_first_of("-_") == std::string::npos) url_point = Base64URL(*P256PublicPoint(NewKey())) + "=";
  std::string off_curve = *P256PublicPoint(NewKey());
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);

  struct Case {
    std::string name;
    KeyRequestBody request;
    std::string context_key;
    std::string printed;
  };
  const std::string other_device_key(32, '\x43');
  const Case cases[] = {
      {"context of another device", Exchange(point, key_context_), other_device_key, ""},
      {"context key of 20 bytes", Exchange(point, key_context_), std::string(20, 'k'), ""},
      {"context shorter than a nonce", Exchange(point, Base64URL("short")), context_key_, ""},
      {"context of a nonce only", Exchange(point, Base64URL(std::string(12, 'n'))), context_key_, ""},
      {"context not base64url", Exchange(point, key_context_ + "+"), context_key_, ""},
      // Its first character changed, whatever it is.
      {"context tampered", Exchange(point, (key_context_[0] == 'A' ? "B" : "A") + key_context_.substr(1)),
       context_key_, ""},
      {"context without PEM", Exchange(point, Seal("no block")), context_key_, ""},
      {"context with a bad key",
       Exchange(point, Seal("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n")), context_key_,
       "error rehydrating the device private key\n"},
      {"context with a P-384 key", Exchange(point, Seal(*PEMBlockForKey(NewKey("P-384")))), context_key_, ""},
      {"point compressed", Exchange(Base64Std(compressed), key_context_), context_key_, ""},
      {"point in base64url", Exchange(url_point, key_context_), context_key_, ""},
      {"point off the curve", Exchange(Base64Std(off_curve), key_context_), context_key_, ""},
      {"no point", Exchange("", key_context_), context_key_, ""},
  };
  for (const Case& c : cases) {
    std::expected<std::string, std::string> jwe;
    const std::string printed =
        Printed([&] { jwe = CreateKeyExchangeResponseClaims(c.request, device_, c.context_key); });
    EXPECT_FALSE(jwe) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
  EXPECT_EQ(CreateKeyExchangeResponseClaims(Exchange(point, Seal("no block")), device_, context_key_).error(),
            "CreateKeyExchangeResponseClaims: pem error");

  KeyRequestBody request;
  request.Username = "carol";
  EXPECT_FALSE(CreateKeyRequestResponseClaims(request, device_, std::string(20, 'k')));
}

}  // namespace
}  // namespace protocol
