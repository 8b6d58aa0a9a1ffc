#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(RequestReader, ReadsEveryMemberOfALoginRequest) {
  auto r = ReadIDTokenRequestBody(
      R"({"jwe_crypto":{"alg":"ECDH-ES","enc":"A256GCM","apv":"AAAA"},"nonce":"n",)"
      R"("request_nonce":"rn","scope":"openid","grant_type":"password","iss":"i",)"
      R"("password":"pw","sub":"s","aud":"a","username":"u","client_id":"c",)"
      R"("refresh_token":"rt","iat":5,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->JWECrypto.Alg, "ECDH-ES");
  EXPECT_EQ(r->JWECrypto.Enc, "A256GCM");
  EXPECT_EQ(r->JWECrypto.Apv, "AAAA");
  const std::string got[] = {r->Nonce, r->RequestNonce, r->Scope, r->GrantType, r->Iss, r->Password,
                             r->Sub, r->Aud, r->Username, r->ClientID, r->RefreshToken};
  const std::string want[] = {"n", "rn", "openid", "password", "i", "pw", "s", "a", "u", "c", "rt"};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]);
}

TEST(RequestReader, RequestedGroupsAreReadLenientlyAndNeverFailTheRead) {
  using Names = std::vector<std::string>;
  const struct {
    const char* payload;
    Names groups;
  } cases[] = {
      {R"({"claims":{"id_token":{"groups":{"essential":true,"values":["admins","Staff",""]}}}})",
       {"admins", "Staff", ""}},
      {R"({"claims":"{\"id_token\":{\"groups\":{\"values\":[\"admins\"]}}}"})", {"admins"}},
      {R"({"claims":{"id_token":{"groups":{"values":["a",1,null,{"b":2},"c"]}}}})", {"a", "c"}},
      {R"({"claims":{"id_token":{"groups":{"values":"admins"}}}})", {}},
      {R"({"claims":{"id_token":{"groups":["admins"]}}})", {}},
      {R"({"claims":{"userinfo":{"groups":{"values":["admins"]}}}})", {}},
      {R"({"claims":"not json"})", {}},
      {R"({"claims":7})", {}},
      {R"({"username":"u"})", {}},
  };
  for (const auto& c : cases) {
    auto r = ReadIDTokenRequestBody(c.payload);
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(r->RequestedGroups, c.groups) << c.payload;
  }
  auto assertion = ReadIDTokenRequestBody(R"({"assertion":"a.b.c.d.e"})");
  ASSERT_TRUE(assertion);
  EXPECT_EQ(assertion->Assertion, "a.b.c.d.e");
  auto not_text = ReadIDTokenRequestBody(R"({"assertion":{"x":1}})");
  ASSERT_TRUE(not_text);
  EXPECT_EQ(not_text->Assertion, "");
}

TEST(RequestReader, KeyRequestRules) {
  struct Case {
    const char* payload;
    bool ok;
    std::int64_t exp;
    const char* username;
  };
  const Case cases[] = {
      {R"({"exp":1700000000,"username":"u"})", true, 1700000000, "u"},
      {R"({"exp":1.7e9})", false, 0, ""},
      {R"({"exp":1700000000.0})", false, 0, ""},
      {R"({"exp":1E3})", false, 0, ""},
      {R"({"exp":9223372036854775807})", true, INT64_MAX, ""},
      {R"({"exp":-9223372036854775808})", true, INT64_MIN, ""},
      {R"({"exp":9223372036854775808})", false, 0, ""},
      {R"({"exp":"1700000000"})", false, 0, ""},
      {R"({"exp":null,"username":null})", true, 0, ""},
      {R"({"Username":"u","EXP":5})", true, 0, ""},        // keys match byte for byte
      {R"({"username":"a","username":"b"})", true, 0, "b"},  // later wins
      {R"({"username":5})", false, 0, ""},
      {R"({"username":true})", false, 0, ""},
      {R"({"username":["u"]})", false, 0, ""},
      {R"({"username":{}})", false, 0, ""},
      {R"({"aud":["x"]})", false, 0, ""},
      {R"({"jwe_crypto":"x"})", false, 0, ""},
      {R"({"jwe_crypto":{"apv":1}})", false, 0, ""},
      {R"({"jwe_crypto":null})", true, 0, ""},
      {"null", false, 0, ""},
      {"[]", false, 0, ""},
      {R"("text")", false, 0, ""},
      {"{", false, 0, ""},
      {R"({"username":"u"} x)", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = ReadKeyRequestBody(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    if (r) {
      EXPECT_EQ(r->Exp, c.exp) << c.payload;
      EXPECT_EQ(r->Username, c.username) << c.payload;
    }
  }
}

TEST(RequestReader, KeyRequestMembers) {
  auto r = ReadKeyRequestBody(
      R"({"jwe_crypto":{"apv":"v"},"exp":2,"request_type":"key_exchange","nonce":"n",)"
      R"("version":"2.0","request_nonce":"rn","refresh_token":"rt","iss":"i",)"
      R"("key_purpose":"kp","sub":"s","username":"u","iat":1,"aud":"a",)"
      R"("other_publickey":"pk","key_context":"kc"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->JWECrypto.Apv, "v");
  EXPECT_EQ(r->Exp, 2);
  EXPECT_EQ(r->Iat, 1);
  const std::string got[] = {r->RequestType, r->Nonce, r->Version, r->RequestNonce, r->RefreshToken,
                             r->Iss, r->KeyPurpose, r->Sub, r->Username, r->Aud,
                             r->OtherPublicKey, r->KeyContext};
  const std::string want[] = {"key_exchange", "n", "2.0", "rn", "rt", "i", "kp", "s", "u", "a",
                              "pk", "kc"};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]);
}

TEST(ResponseWriter, MembersInOrderWithOmissions) {
  EXPECT_EQ(ToJSON(KeyResponseBody{"cert", 300, 1, "ctx", ""}),
            R"({"certificate":"cert","exp":300,"iat":1,"key_context":"ctx"})");
  EXPECT_EQ(ToJSON(KeyResponseBody{"", 300, 1, "ctx", "k="}),
            R"({"exp":300,"iat":1,"key_context":"ctx","key":"k="})");
  EXPECT_EQ(ToJSON(KeyResponseBody{}), R"({"exp":0,"iat":0})");
  EXPECT_EQ(ToJSON(IDTokenResponseBody{"a.b.c", "rt", 60000, "Bearer"}),
            R"({"id_token":"a.b.c","refresh_token":"rt","refresh_token_expires_in":60000,)"
            R"("token_type":"Bearer"})");
  EXPECT_EQ(ToJSON(IDTokenResponseBody{}),
            R"({"id_token":"","refresh_token":"","refresh_token_expires_in":0,"token_type":""})");
  EXPECT_EQ(ToJSON(ResponseHeader{"A256GCM", "ephemeralKey", {"Y", "X", "EC", "P-256"}, "U",
                                  "platformsso-login-response+jwt", "ECDH-ES", ""}),
            R"({"enc":"A256GCM","kid":"ephemeralKey","epk":{"y":"Y","x":"X","kty":"EC",)"
            R"("crv":"P-256"},"apu":"U","typ":"platformsso-login-response+jwt",)"
            R"("alg":"ECDH-ES","apv":""})");
}

TEST(ResponseWriter, ClaimsInKeyOrderNothingOmitted) {
  IDTokenClaims c;
  c.Exp = 1700003600;
  c.Iat = 1700000000;
  c.Iss = "https://idp.example";
  c.Aud = "client";
  c.Groups = {"g1", "g<2>"};
  c.Subject = c.UPN = c.Name = "user";
  EXPECT_EQ(ToJSON(c),
            R"({"aud":"client","email":"","exp":1700003600,"groups":["g1","g\u003c2\u003e"],)"
            R"("iat":1700000000,"iss":"https://idp.example","name":"user","nonce":"",)"
            R"("sub":"user","upn":"user"})");
  EXPECT_EQ(ToJSON(IDTokenClaims{}),
            R"({"aud":"","email":"","exp":0,"groups":[],"iat":0,"iss":"","name":"","nonce":"",)"
            R"("sub":"","upn":""})");
}

}  // namespace
}  // namespace protocol
