#include "protocol/jws.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "protocol/ecdsa.h"
#include "protocol/tests/test_support.h"

namespace protocol {
namespace {

using testing::ExampleKey;
using testing::ExampleText;
using testing::NewKey;
using testing::Printed;

// A compact token of `header` and `payload` signed with ES256 by `key`.
std::string CompactES256(std::string_view header, std::string_view payload, const Key& key) {
  std::string input = Base64URL(header) + "." + Base64URL(payload);
  return input + "." + Base64URL(*SignRawECDSA(key, EVP_sha256(), 32, input));
}

// A compact token of `header` and `payload` with an HMAC-SHA256 tag under `secret`.
std::string CompactHS256(std::string_view header, std::string_view payload, std::string_view secret) {
  const std::string input = Base64URL(header) + "." + Base64URL(payload);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), tag, &length);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(tag), length));
}

// The public half of `key` as a PEM SubjectPublicKeyInfo, as a verifier
// might hold it.
std::string PublicPEM(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

TEST(VerifyRequest, VendorExampleVerifiesAndReads) {
  const Key key = ExampleKey("device_signing_key_jwk", false);
  std::string printed;
  std::expected<std::pair<IDTokenRequestBody, std::vector<TokenHeader>>, std::string> result;
  printed = Printed([&] { result = VerifyJWTAndReturnUserClaims(ExampleText("login_example.login_request_jwt"), key); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(printed, "");
  const auto& [claims, headers] = *result;
  EXPECT_EQ(claims.Username, "foo");
  EXPECT_EQ(claims.Password, "bar");
  EXPECT_EQ(claims.ClientID, "aaff1524-fa35-40c5-94e3-2b233c5f2965");
  EXPECT_EQ(claims.Nonce, "DDF68171-409D-4E2C-91F0-9E42D7745365");
  EXPECT_EQ(claims.JWECrypto.Apv, ExampleText("login_example.login_request_claims.jwe_crypto.apv"));
  EXPECT_EQ(*DecodeBase64URL(claims.JWECrypto.Apv), testing::FromHex(ExampleText("login_example.request_apv_hex")));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].KeyID, "Ws9mKynZxyUSNXYtMGAjjLO+Jg16HCa/5pJO0udNWJ4=");
  EXPECT_EQ(headers[0].Algorithm, "ES256");

  // As a key request it fails: its "iat" is a string, and there an integer.
  printed = Printed([&] { EXPECT_FALSE(VerifyJWTAndReturnKeyRequestClaims(ExampleText("login_example.login_request_jwt"), key)); });
  EXPECT_EQ(printed, "json: wrong type for member \"iat\"\n");

  // With another key it fails.
  const Key other = ExampleKey("device_encryption_key_jwk", false);
  printed = Printed([&] { result = VerifyJWTAndReturnUserClaims(ExampleText("login_example.login_request_jwt"), other); });
  ASSERT_FALSE(result);
  EXPECT_EQ(printed, result.error() + "\n");
}

TEST(VerifyRequest, FormsAndRefusals) {
  const Key key = NewKey();
  const std::string good_payload = R"({"username":"u","exp":1,"aud":"elsewhere"})";
  const std::string header = R"({"alg":"ES256","kid":"k"})";
  const std::string good = CompactES256(header, good_payload, key);
  const std::size_t dot1 = good.find('.');
  const std::size_t dot2 = good.rfind('.');
  const std::string h = good.substr(0, dot1);
  const std::string p = good.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string s = good.substr(dot2 + 1);
  auto flattened = [&](std::string_view sig_object) {
    return R"({"payload":")" + p + "\"," + std::string(sig_object.substr(1));
  };
  const std::string sig_object = R"({"protected":")" + h + R"(","signature":")" + s + R"("})";
  const std::string b64_header = R"({"alg":"ES256","b64":false,"crit":["b64"]})";
  const std::string b64_input = Base64URL(b64_header) + "." + good_payload;
  const std::string b64_token =
      Base64URL(b64_header) + "." + good_payload + "." + Base64URL(*SignRawECDSA(key, EVP_sha256(), 32, b64_input));
  const std::string hs256 = Base64URL(R"({"alg":"HS256"})") + "." + p + "." + Base64URL(std::string(32, 'x'));

  enum Outcome { kOK, kParseError, kPrintedError };
  struct Case {
    std::string name;
    std::string token;
    Outcome outcome;
    std::string error = "";  // when not empty, the refusal's exact text
  };
  const Case cases[] = {
      {"compact", good, kOK},
      {"white space anywhere", " " + h + "\n." + p.substr(0, 5) + "\t" + p.substr(5) + ".\r\n" + s + " ", kOK},
      {"trailing padding", h + "==." + p + "=." + s + "=", kOK},
      {"flattened", flattened(sig_object), kOK},
      {"general, one signature", R"({"payload":")" + p + R"(","signatures":[)" + sig_object + "]}", kOK},
      {"general, two signatures", R"({"payload":")" + p + R"(","signatures":[)" + sig_object + "," + sig_object + "]}", kPrintedError},
      {"general, no signature", R"({"payload":")" + p + R"(","signatures":[]})", kParseError},
      {"unencoded payload", b64_token, kOK},
      {"unencoded payload, flattened",
       R"({"payload":")" + std::string("{\\\"username\\\":\\\"u\\\"}") + R"(","protected":")" + Base64URL(b64_header) +
           R"(","signature":")" +
           Base64URL(*SignRawECDSA(key, EVP_sha256(), 32, Base64URL(b64_header) + R"(.{"username":"u"})")) + "\"}",
       kOK},
      {"crit names another member",
       CompactES256(R"({"alg":"ES256","crit":["exp"],"exp":1})", good_payload, key), kPrintedError},
      {"crit outside the protected header",
       R"({"payload":")" + p + R"(","protected":")" + h + R"(","header":{"crit":["b64"]},"signature":")" + s + "\"}",
       kParseError},
      {"header member twice",
       R"({"payload":")" + p + R"(","protected":")" + h + R"(","header":{"alg":"ES256"},"signature":")" + s + "\"}",
       kParseError},
      // Refused by the list of algorithms itself, before any key is used.
      {"alg none", Base64URL(R"({"alg":"none"})") + "." + p + ".", kPrintedError, R"(jws: unsupported algorithm "none")"},
      {"alg HS256", hs256, kPrintedError, R"(jws: unsupported algorithm "HS256")"},
      {"alg HS256 keyed with the verifier's public key PEM",
       CompactHS256(R"({"alg":"HS256","kid":"k"})", good_payload, PublicPEM(key)), kPrintedError,
       R"(jws: unsupported algorithm "HS256")"},
      {"alg HS256 keyed with the verifier's public point",
       CompactHS256(R"({"alg":"HS256","kid":"k"})", good_payload, *P256PublicPoint(key)), kPrintedError,
       R"(jws: unsupported algorithm "HS256")"},
      {"alg RS256", Base64URL(R"({"alg":"RS256"})") + "." + p + "." + Base64URL(std::string(256, 'x')), kPrintedError,
       R"(jws: unsupported algorithm "RS256")"},
      {"alg ES384 with a P-256 key", CompactES256(R"({"alg":"ES384"})", good_payload, key), kPrintedError,
       "jws: key does not fit algorithm ES384"},
      {"no alg", CompactES256(R"({"kid":"k"})", good_payload, key), kPrintedError, R"(jws: unsupported algorithm "")"},
      {"other key", CompactES256(header, good_payload, NewKey()), kPrintedError, "jws: signature verification failed"},
      {"tampered payload", h + "." + Base64URL(R"({"username":"v"})") + "." + s, kPrintedError},
      {"short signature", h + "." + p + "." + s.substr(0, 80), kPrintedError},
      {"payload null", CompactES256(header, "null", key), kPrintedError},
      {"payload not JSON", CompactES256(header, "not json", key), kPrintedError},
      {"payload wrong type", CompactES256(header, R"({"username":1})", key), kPrintedError},
      {"four parts", good + ".x", kParseError},
      {"two parts", h + "." + p, kParseError},
      {"part not base64url", h + "." + p + "." + s.substr(0, 10) + "+" + s.substr(11), kParseError},
      {"header not JSON", Base64URL("nope") + "." + p + "." + s, kParseError},
      {"kid not text", CompactES256(R"({"alg":"ES256","kid":1})", good_payload, key), kParseError},
      {"JSON without payload", R"({"protected":")" + h + R"(","signature":")" + s + "\"}", kParseError},
      {"empty", "", kParseError},
  };
  for (const Case& c : cases) {
    std::expected<KeyRequestBody, std::string> result;
    const std::string printed = Printed([&] { result = VerifyJWTAndReturnKeyRequestClaims(c.token, key); });
    switch (c.outcome) {
      case kOK:
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->Username, "u") << c.name;
        EXPECT_EQ(printed, "") << c.name;
        break;
      case kParseError:
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        break;
      case kPrintedError:
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(printed, result.error() + "\n") << c.name;
        if (!c.error.empty()) {
          EXPECT_EQ(result.error(), c.error) << c.name;
        }
        break;
    }
  }
}

TEST(VerifyRequest, HeaderListHasOneEntryPerSignature) {
  const Key key = NewKey();
  auto parsed = ParseJWS(CompactES256(R"({"alg":"ES256","kid":"abc"})", "{}", key));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->signatures.size(), 1u);
  EXPECT_EQ(parsed->signatures[0].header.KeyID, "abc");
  auto two = ParseJWS(R"({"payload":"e30","signatures":[{"protected":"e30","header":{"kid":"a"},"signature":""},)"
                      R"({"header":{"alg":"ES256","kid":"b"},"signature":""}]})");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->signatures.size(), 2u);
  EXPECT_EQ(two->signatures[0].header.KeyID, "a");
  EXPECT_EQ(two->signatures[1].header.Algorithm, "ES256");
}

TEST(SignClaims, HeaderPayloadAndSignature) {
  const Key key = NewKey();
  IDTokenClaims claims;
  claims.Exp = 9007199254740993;  // not representable as a double
  claims.Aud = "client";
  claims.Groups = {"g"};
  auto token = SignClaims(key, "abc", claims);
  ASSERT_TRUE(token) << token.error();
  auto parsed = ParseJWS(*token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*DecodeBase64URL(parsed->signatures[0].protected_text), R"({"alg":"ES256","kid":"abc","typ":"JWT"})");
  EXPECT_EQ(token->substr(token->rfind('.') + 1).size(), 86u);
  EXPECT_EQ(VerifyJWS(*parsed, key), ToJSON(claims));
  EXPECT_NE(ToJSON(claims).find(R"("exp":9007199254740993,)"), std::string::npos);

  auto empty_kid = SignClaims(key, "", claims);
  ASSERT_TRUE(empty_kid);
  EXPECT_EQ(*DecodeBase64URL(empty_kid->substr(0, empty_kid->find('.'))), R"({"alg":"ES256","kid":"","typ":"JWT"})");
}

TEST(SignClaims, RefusesKeysOffP256AndPrintsWithoutLineFeed) {
  for (const char* curve : {"P-384", "P-521"}) {
    std::expected<std::string, std::string> token;
    const std::string printed = Printed([&] { token = SignClaims(NewKey(curve), "k", IDTokenClaims{}); });
    ASSERT_FALSE(token) << curve;
    EXPECT_EQ(printed, token.error());
    EXPECT_FALSE(printed.ends_with('\n'));
  }
}

}  // namespace
}  // namespace protocol
