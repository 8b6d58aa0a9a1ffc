/*
 * Checks how the server opens an embedded assertion, from both ends: a fixed vector from disk must
 * open to known claims, and what the client writer seals must open again. The refusal tests start
 * from the same vector, swap one header member or seal bad claims, and compare the error text,
 * which tells at which stage the assertion was turned down: layout, decryption or claims. The
 * vector is parsed once and shared, so tests change copies of it.
 */
#include "protocol/embedded_assertion.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "protocol/base64.h"
#include "protocol/client/assertion_writer.h"
#include "protocol/jwe.h"
#include "protocol/tests/test_support.h"

namespace protocol {
namespace {

namespace json = boost::json;
using testing::KeyFromJWK;
using testing::NewKey;

// tests/data/embedded-assertion-constructed.json: an assertion built with
// fixed keys from the documented layout, not issued by the vendor (whose
// examples publish no private key); an independent JOSE implementation
// decrypts it.
const json::object& Constructed() {
  // Initialised on first use and kept for the whole run, so references into it stay valid. If the
  // file cannot be read the text is empty and json::parse throws, which fails the calling test.
  static const json::object vector = [] {
    std::ifstream in(LANYARD_PROTOCOL_TEST_DATA "/embedded-assertion-constructed.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).as_object();
  }();
  return vector;
}

std::string Text(const json::object& object, std::string_view key) { return std::string(object.at(key).as_string()); }

Key ServerKey() {
  const json::object& jwk = Constructed().at("identity_provider_private_jwk").as_object();
  return KeyFromJWK(Text(jwk, "x"), Text(jwk, "y"), Text(jwk, "d"));
}

TEST(EmbeddedAssertion, TheConstructedVectorOpensToItsClaims) {
  const Key key = ServerKey();
  const std::string kid = Text(Constructed(), "kid");
  EXPECT_EQ(*DeviceKeyID(key), kid);
  // The entry in front has no key at all, so the test passes only if the key is picked by its kid
  // and not by its place in the list.
  const AssertionKey keys[] = {{"another", nullptr}, {kid, &key}};
  auto opened = OpenEmbeddedAssertion(Text(Constructed(), "compact_jwe"), keys, "APPLEEMBEDDED");
  ASSERT_TRUE(opened) << opened.error();
  const json::object& claims = Constructed().at("claims").as_object();
  EXPECT_EQ(opened->claims.Aud, Text(claims, "aud"));
  EXPECT_EQ(opened->claims.Iat, 1700000000);
  EXPECT_EQ(opened->claims.Exp, 1700000300);
  EXPECT_EQ(opened->claims.Iss, "alice");
  EXPECT_EQ(opened->claims.Sub, "alice");
  EXPECT_EQ(opened->claims.Nonce, Text(claims, "nonce"));
  EXPECT_EQ(opened->claims.Scope, Text(claims, "scope"));
  EXPECT_EQ(opened->claims.Password, "correct horse");
  EXPECT_EQ(opened->claims.RequestNonce, Text(Constructed(), "request_nonce"));
  EXPECT_EQ(opened->apv_nonce, Text(Constructed(), "request_nonce"));
  // Our side of the layout gives the vector's apv.
  EXPECT_EQ(Base64URL(client::AssertionAPV("APPLEEMBEDDED", *P256PublicPoint(key), Text(Constructed(), "request_nonce"))),
            Text(Constructed().at("protected_header").as_object(), "apv"));
}

TEST(EmbeddedAssertion, WhatTheDeviceSealsTheServerOpensWithTheKeyOfItsKid) {
  const Key current = NewKey(), previous = NewKey();
  const std::string current_kid = *DeviceKeyID(current), previous_kid = *DeviceKeyID(previous);
  const AssertionKey keys[] = {{current_kid, &current}, {previous_kid, &previous}};
  // The password holds a quote, a newline and a backslash, which JSON must escape; it comes back
  // unchanged only if writer and reader agree on the escaping.
  const AssertionClaims claims{.Aud = "tenant", .Iat = 5, .Exp = 6, .Iss = "bob", .Sub = "bob", .Nonce = "n",
                               .Scope = "openid", .Password = "p\"\n\\", .RequestNonce = "rn"};
  // Sealing to the second key as well makes the lookup go past the first entry, as it must for an
  // assertion made before a key change.
  for (const Key* key : {&current, &previous}) {
    auto jwe = client::SealAssertion(claims, *key, "PREFIX");
    ASSERT_TRUE(jwe) << jwe.error();
    auto opened = OpenEmbeddedAssertion(*jwe, keys, "PREFIX");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->claims.Password, claims.Password);
    EXPECT_EQ(opened->apv_nonce, "rn");
  }
}

// The constructed vector with one member of its protected header replaced
// (null: removed); the other parts as they were.
std::string WithHeader(std::string_view member, const json::value& value) {
  // A copy, since the vector is shared by the other tests.
  json::object header = Constructed().at("protected_header").as_object();
  if (value.is_null()) {
    header.erase(member);
  } else {
    header[member] = value;
  }
  const std::string jwe = Text(Constructed(), "compact_jwe");
  // The text from the first dot on, dot included, is kept. The tag still covers the old header
  // text, so a changed header that passes the layout checks must fail in decryption.
  return Base64URL(json::serialize(header)) + jwe.substr(jwe.find('.'));
}

json::value ApvOf(std::string_view prefix, std::string_view point, std::string_view nonce) {
  return json::string(Base64URL(client::AssertionAPV(prefix, point, nonce)));
}

// Each case breaks one thing and names the exact error, which also pins the order of the checks: a
// wrong typ, alg or kid is reported although the tag would not match either.
TEST(EmbeddedAssertion, RefusesWhatIsNotTheLayoutBeforeOpeningIt) {
  const Key key = ServerKey();
  const std::string kid = Text(Constructed(), "kid");
  const AssertionKey keys[] = {{kid, &key}};
  const std::string point = *P256PublicPoint(key);
  // A valid P-256 point of a key the server does not hold, for an apv that is well formed but
  // disagrees with the kid.
  const std::string other_point = *P256PublicPoint(NewKey());
  const std::string jwe = Text(Constructed(), "compact_jwe");
  std::string tampered = jwe;
  // The last dot stands between ciphertext and tag, so the character three before it belongs to
  // the ciphertext. The header stays intact and only decryption can notice the change.
  tampered[tampered.rfind('.') - 3] ^= 1;
  const struct {
    std::string jwe;
    // Null marks a case that passes the layout checks and fails in decryption, where only the
    // start of the message is compared.
    const char* error;
  } cases[] = {
      {"", "embedded assertion: not a compact JWE"},
      {"!!!." + jwe.substr(jwe.find('.') + 1), "embedded assertion: not a compact JWE"},
      {std::string(kMaxEmbeddedAssertion + 1, 'A'), "embedded assertion: longer than 16384 bytes"},
      {Base64URL("[]") + "....", "embedded assertion: header: json: value is not an object"},
      {WithHeader("kid", 7), "embedded assertion: header: json: wrong type for member \"kid\""},
      {WithHeader("typ", "JWT"), "embedded assertion: typ is not platformsso-encrypted-login-assertion+jwt"},
      {WithHeader("alg", "ECDH-ES+A256KW"), "embedded assertion: not ECDH-ES with A256GCM"},
      {WithHeader("enc", "A128GCM"), "embedded assertion: not ECDH-ES with A256GCM"},
      {WithHeader("zip", "DEF"), "embedded assertion: compressed (zip) assertions are refused"},
      {WithHeader("crit", json::array{"exp"}), "embedded assertion: crit names extensions this server does not know"},
      {WithHeader("kid", "c29tZW9uZSBlbHNl"), "embedded assertion: no encryption key of kid c29tZW9uZSBlbHNl"},
      {WithHeader("kid", nullptr), "embedded assertion: no encryption key of kid "},
      {WithHeader("kid", json::string(std::string(65, 'k'))), "embedded assertion: no encryption key of kid (longer than 64)"},
      {WithHeader("apv", "AAAA+"), "embedded assertion: apv is not base64url"},
      {WithHeader("apv", json::string(std::string(ApvOf("APPLEEMBEDDED", point, "n").as_string()) + "AA")), "embedded assertion: apv is not prefix, point and nonce"},
      {WithHeader("apv", json::string(Base64URL(std::string("\0\0\0\x0d" "APPLEEMBEDDED", 17)))),
       "embedded assertion: apv is not prefix, point and nonce"},
      {WithHeader("apv", ApvOf("APPLE", point, "n")), "embedded assertion: apv prefix is not APPLEEMBEDDED"},
      {WithHeader("apv", ApvOf("APPLEEMBEDDED", other_point, "n")),
       "embedded assertion: apv names another key than kid cAYy8jaiLChqVRbt2a1vhJKOmu85zVeNFuTQT5XxJ60="},
      // Changed after the checks, the header no longer authenticates.
      {WithHeader("apv", ApvOf("APPLEEMBEDDED", point, "another nonce")), nullptr},
      {WithHeader("iss", "someone"), nullptr},
      {tampered, nullptr},
  };
  for (const auto& c : cases) {
    auto opened = OpenEmbeddedAssertion(c.jwe, keys, "APPLEEMBEDDED");
    ASSERT_FALSE(opened) << c.jwe;
    // Shows the error actually returned beside a failed comparison below.
    SCOPED_TRACE(opened.error());
    if (c.error != nullptr) {
      EXPECT_EQ(opened.error(), c.error);
    } else {
      EXPECT_TRUE(opened.error().starts_with("embedded assertion: does not open: ")) << opened.error();
    }
  }
}

TEST(EmbeddedAssertion, EphemeralKeyOffTheCurveOrClaimsNotAnObjectAreRefused) {
  const Key key = ServerKey();
  const std::string kid = Text(Constructed(), "kid");
  const AssertionKey keys[] = {{kid, &key}};
  json::object epk = Constructed().at("protected_header").as_object().at("epk").as_object();
  // The value has the right length of 32 bytes, so it decodes as a coordinate, but with the
  // vector's x it gives no point of the curve.
  epk["y"] = json::string(Base64URL(std::string(32, '\x01')));
  auto off_curve = OpenEmbeddedAssertion(WithHeader("epk", epk), keys, "APPLEEMBEDDED");
  ASSERT_FALSE(off_curve);
  EXPECT_TRUE(off_curve.error().starts_with("embedded assertion: does not open: ")) << off_curve.error();

  const std::string apv = client::AssertionAPV("APPLEEMBEDDED", *P256PublicPoint(key), "n");
  // An array, a member of the wrong type and text that is no JSON: three ways for the claims to be
  // bad after decryption has succeeded.
  for (const char* plaintext : {"[]", "{\"password\":5}", "not json"}) {
    // Type, kid and apv are all correct here, so nothing before the claims can refuse. The apv
    // goes in twice, as base64url and as raw bytes, both from one value so that they agree.
    auto jwe = SealCompactJWE(plaintext, key, {.type = kEmbeddedAssertionType, .key_id = kid}, Base64URL(apv), apv);
    ASSERT_TRUE(jwe);
    auto opened = OpenEmbeddedAssertion(*jwe, keys, "APPLEEMBEDDED");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("embedded assertion: claims: json")) << plaintext << ": " << opened.error();
  }
}

}  // namespace
}  // namespace protocol
