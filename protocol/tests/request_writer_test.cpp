#include "protocol/client/request_writer.h"

#include <gtest/gtest.h>

#include "protocol/jws.h"
#include "protocol/tests/test_support.h"

namespace protocol {
namespace {

using testing::NewKey;
using testing::Printed;

// What the device writes is what the service reads back, member for member.
TEST(RequestWriter, LoginClaimsRoundTripThroughTheServiceReader) {
  IDTokenRequestBody sent;
  sent.JWECrypto = {"ECDH-ES", "A256GCM", "YXB2"};
  sent.Nonce = "n";
  sent.RequestNonce = "rn";
  sent.Scope = "openid";
  sent.GrantType = "password";
  sent.Iss = "client";
  sent.Password = "p\"<&>\n";
  sent.Sub = "alice";
  sent.Aud = "https://idp/token";
  sent.Username = "uid=alice,dc=x";
  sent.ClientID = "client";
  sent.RefreshToken = "r";
  sent.RequestedGroups = {"admins", "Smith, Family"};
  sent.Assertion = "h..i.c.t";
  const Key key = NewKey();
  const auto token = client::SignRequest(key, "a2lk", client::ToJSON(sent));
  ASSERT_TRUE(token) << token.error();
  const auto jws = ParseJWS(*token);
  ASSERT_TRUE(jws);
  EXPECT_EQ(jws->signatures.front().header.KeyID, "a2lk");
  EXPECT_EQ(jws->signatures.front().header.Algorithm, "ES256");
  const auto read = VerifyJWTAndReturnUserClaims(*token, key);
  ASSERT_TRUE(read) << read.error();
  const IDTokenRequestBody& got = read->first;
  EXPECT_EQ(got.JWECrypto.Apv, sent.JWECrypto.Apv);
  EXPECT_EQ(got.JWECrypto.Alg, sent.JWECrypto.Alg);
  EXPECT_EQ(got.JWECrypto.Enc, sent.JWECrypto.Enc);
  for (auto member : {&IDTokenRequestBody::Nonce, &IDTokenRequestBody::RequestNonce, &IDTokenRequestBody::Scope,
                      &IDTokenRequestBody::GrantType, &IDTokenRequestBody::Iss, &IDTokenRequestBody::Password,
                      &IDTokenRequestBody::Sub, &IDTokenRequestBody::Aud, &IDTokenRequestBody::Username,
                      &IDTokenRequestBody::ClientID, &IDTokenRequestBody::RefreshToken}) {
    EXPECT_EQ(got.*member, sent.*member);
  }
  EXPECT_EQ(got.RequestedGroups, sent.RequestedGroups);
  EXPECT_EQ(got.Assertion, sent.Assertion);
  EXPECT_EQ(client::ToJSON(IDTokenRequestBody{}).find("claims"), std::string::npos);
  // Another key's signature does not pass.
  EXPECT_FALSE(Printed([&] { EXPECT_FALSE(VerifyJWTAndReturnUserClaims(*token, NewKey())); }).empty());
}

TEST(RequestWriter, KeyRequestClaimsRoundTripAndLeaveOutEmptyOptionalMembers) {
  KeyRequestBody sent;
  sent.RequestType = "key_exchange";
  sent.Username = "alice";
  sent.Exp = 1700000300;
  sent.Iat = 1700000000;
  sent.Aud = "aud";
  sent.OtherPublicKey = "BPub==";
  sent.KeyContext = "ctx";
  const Key key = NewKey();
  const auto read = VerifyJWTAndReturnKeyRequestClaims(*client::SignRequest(key, "k", client::ToJSON(sent)), key);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->RequestType, sent.RequestType);
  EXPECT_EQ(read->Username, sent.Username);
  EXPECT_EQ(read->Exp, sent.Exp);
  EXPECT_EQ(read->Iat, sent.Iat);
  EXPECT_EQ(read->Aud, sent.Aud);
  EXPECT_EQ(read->OtherPublicKey, sent.OtherPublicKey);
  EXPECT_EQ(read->KeyContext, sent.KeyContext);

  const std::string bare = client::ToJSON(KeyRequestBody{});
  for (const char* omitted : {"\"exp\"", "\"iat\"", "\"aud\"", "\"other_publickey\"", "\"key_context\""}) {
    EXPECT_EQ(bare.find(omitted), std::string::npos) << omitted;
  }
  EXPECT_NE(bare.find("\"request_type\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace protocol
