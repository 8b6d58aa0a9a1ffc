#include "protocol/key.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "protocol/signing_key.h"
#include "protocol/openssl_util.h"

namespace protocol {
namespace {

std::string PublicPEM(const Key& key) {
  openssl::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  return openssl::BIOContents(bio.get());
}

std::string SHA256(std::string_view bytes) {
  unsigned char digest[32];
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 32);
}

Key Generate(const char* type, const char* param) {
  return Key(std::string_view(type) == "RSA" ? EVP_RSA_gen(1024) : EVP_EC_gen(param));
}

std::string PEMBody(std::string_view pem) {
  std::string body;
  std::size_t pos = pem.find('\n') + 1;
  for (;;) {
    const std::size_t end = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, end - pos);
    if (line.starts_with("-----END")) break;
    body += line;
    pos = end + 1;
  }
  return body;
}

TEST(JWKS, CreateMakesAConsistentRecord) {
  auto jwks = CreateSigningKey();
  ASSERT_TRUE(jwks) << jwks.error();
  EXPECT_EQ(jwks->PK, "jwks");
  EXPECT_EQ(jwks->Category, "currentKey");
  EXPECT_EQ(jwks->X.size(), 43u);
  EXPECT_EQ(jwks->Y.size(), 43u);
  EXPECT_EQ(jwks->KID.size(), 43u);
  EXPECT_EQ(jwks->KID, Base64URL(SHA256(*DecodeBase64URL(jwks->D))));

  // Pem: "EC PRIVATE KEY", 64-character lines, 121 bytes of DER, 227 characters.
  EXPECT_EQ(jwks->Pem.size(), 227u);
  EXPECT_TRUE(jwks->Pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(jwks->Pem.ends_with("\n-----END EC PRIVATE KEY-----\n"));
  EXPECT_EQ(jwks->Pem.find('\n', 31), 31u + 64u);
  EXPECT_EQ(DecodeBase64Std(PEMBody(jwks->Pem))->size(), 121u);

  auto key = jwks->PrivateKey();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(P256PublicPoint(*key), "\x04" + *DecodeBase64URL(jwks->X) + *DecodeBase64URL(jwks->Y));
  EXPECT_EQ(PrivateScalar(*key), *DecodeBase64URL(jwks->D));

  // Not the RFC 7638 thumbprint.
  const std::string jwk = R"({"crv":"P-256","kty":"EC","x":")" + jwks->X + R"(","y":")" + jwks->Y + R"("})";
  EXPECT_NE(jwks->KID, Base64URL(SHA256(jwk)));
}

TEST(JWKS, ShortScalarKeepsFullCoordinatesAndHashesShortBytes) {
  // About one key in 256 has a scalar whose top byte is zero.
  for (int i = 0; i < 5000; ++i) {
    auto jwks = CreateSigningKey();
    ASSERT_TRUE(jwks);
    if (jwks->D.size() == 43) continue;
    const std::string scalar = *DecodeBase64URL(jwks->D);
    EXPECT_LT(scalar.size(), 32u);
    EXPECT_NE(scalar[0], '\0');
    EXPECT_EQ(jwks->KID, Base64URL(SHA256(scalar)));
    EXPECT_EQ(jwks->X.size(), 43u);
    EXPECT_EQ(jwks->Pem.size(), 227u);  // the DER keeps the 32-byte scalar
    auto key = jwks->PrivateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(PrivateScalar(*key), scalar);
    return;
  }
  FAIL() << "no short scalar in 5000 keys";
}

TEST(PEMKeys, PrivateKeyBlockIsFoundAnywhereUnderAnyLabel) {
  auto jwks = CreateSigningKey();
  ASSERT_TRUE(jwks);
  std::string relabelled = jwks->Pem;
  relabelled.replace(relabelled.find("EC PRIVATE KEY"), 14, "SOMETHING");
  relabelled.replace(relabelled.rfind("EC PRIVATE KEY"), 14, "SOMETHING");
  const std::string accepted[] = {jwks->Pem, relabelled, "preamble text\n" + jwks->Pem,
                                  jwks->Pem + PublicPEM(*jwks->PrivateKey())};
  for (const std::string& pem : accepted) {
    auto key = ECPrivateKeyFromPEM(pem);
    ASSERT_TRUE(key) << pem;
    EXPECT_EQ(P256PublicPoint(*key), P256PublicPoint(*jwks->PrivateKey()));
  }

  const std::string refused[] = {
      "",
      "no block here",
      std::string(jwks->Pem, 0, 100),                                   // no end line
      "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",  // not DER
      PublicPEM(*jwks->PrivateKey()),                                    // a public key
  };
  for (const std::string& pem : refused) {
    auto key = ECPrivateKeyFromPEM(pem);
    EXPECT_FALSE(key) << pem;
    if (!key) {
      EXPECT_FALSE(key.error().empty());
    }
  }
}

// OpenSSL's own SEC 1 encoding of a key pair, as PEM.
std::string OpenSSLSEC1PEM(const Key& key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* out = nullptr;
  std::size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &out, &len);
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return pem;
}

TEST(PEMKeys, P256EncodingMatchesOpenSSLs) {
  for (int i = 0; i < 50; ++i) {
    const Key key = Generate("EC", "P-256");
    const std::string ours = *EncodePrivateKey(key);
    EXPECT_EQ(ours, OpenSSLSEC1PEM(key));
    EXPECT_EQ(PEMBlockForKey(key), ours);
    openssl::BIOPtr bio = openssl::MemoryBIO(ours);
    Key theirs(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    auto back = ECPrivateKeyFromPEM(ours);
    ASSERT_TRUE(back && theirs);
    EXPECT_EQ(EVP_PKEY_eq(back->get(), theirs.get()), 1);
    EXPECT_EQ(PrivateScalar(*back), PrivateScalar(key));
  }
}

TEST(PEMKeys, OtherSEC1LayoutsStillParse) {
  const Key key = Generate("EC", "P-256");
  const std::string der = *DecodeBase64Std(PEMBody(*EncodePrivateKey(key)));
  // Without the public point ([1]), which OpenSSL then computes.
  std::string no_point = der.substr(0, 2 + 3 + 34 + 12);
  no_point[1] = static_cast<char>(no_point.size() - 2);
  auto parsed = ECPrivateKeyFromDER(no_point);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(P256PublicPoint(*parsed), P256PublicPoint(key));
  // The fixed layout with a point that is not on the curve.
  std::string bad_point = der;
  bad_point[120] = static_cast<char>(bad_point[120] ^ 1);
  EXPECT_FALSE(ECPrivateKeyFromDER(bad_point));
  EXPECT_FALSE(ECPrivateKeyFromDER(der.substr(0, 120)));
}

TEST(PEMKeys, PublicKeyMustBeEC) {
  const Key ec = Generate("EC", "P-256");
  auto parsed = ECPublicKeyFromPEM("leading text\n" + PublicPEM(ec));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(P256PublicPoint(*parsed), P256PublicPoint(ec));
  EXPECT_TRUE(ECPublicKeyFromPEM(PublicPEM(Generate("EC", "P-384"))));

  const Key rsa = Generate("RSA", nullptr);
  EXPECT_TRUE(PublicKeyFromPEM(PublicPEM(rsa)));
  const std::string refused[] = {
      PublicPEM(rsa),
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
      "no block",
      *EncodePrivateKey(ec),  // a private key block
  };
  for (const std::string& pem : refused) EXPECT_FALSE(ECPublicKeyFromPEM(pem)) << pem;
}

TEST(PEMKeys, KindsOfKeys) {
  struct Case { Key key; bool ec; int curve; };
  const Case cases[] = {
      {Generate("EC", "P-256"), true, NID_X9_62_prime256v1},
      {*P256KeyFromPoint(*P256PublicPoint(Generate("EC", "P-256"))), true, NID_X9_62_prime256v1},
      {Generate("EC", "P-384"), true, NID_secp384r1},
      {Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")), false, NID_undef},  // on a curve, but no EC key
      {Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")), false, NID_undef},
      {Generate("RSA", nullptr), false, NID_undef},
      {Key(), false, NID_undef},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsECKey(c.key), c.ec) << CurveNID(c.key);
    EXPECT_EQ(CurveNID(c.key), c.curve);
    EXPECT_EQ(IsP256Key(c.key), c.curve == NID_X9_62_prime256v1);
  }
}

// P-256 keys in the usual 91-byte form take a shorter path than other keys;
// it must refuse what the general decoder refuses.
TEST(PEMKeys, P256PublicKeyPointMustBeOnTheCurve) {
  const Key ec = Generate("EC", "P-256");
  const std::string pem = PublicPEM(ec);
  std::string der = *DecodeBase64Std(PEMBody(pem));
  ASSERT_EQ(der.size(), 91u);
  der.back() = static_cast<char>(der.back() ^ 1);  // y no longer fits x
  const std::string off_curve =
      "-----BEGIN PUBLIC KEY-----\n" + Base64Std(der) + "\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(PublicKeyFromPEM(off_curve));
  der[26] = '\x05';  // not an uncompressed point
  EXPECT_FALSE(PublicKeyFromPEM("-----BEGIN PUBLIC KEY-----\n" + Base64Std(der) + "\n-----END PUBLIC KEY-----\n"));
}

TEST(PEMKeys, EncodersByKeyKind) {
  const Key p384 = Generate("EC", "P-384");
  const Key rsa = Generate("RSA", nullptr);
  EXPECT_FALSE(EncodePrivateKey(p384));
  EXPECT_FALSE(EncodePrivateKey(rsa));
  auto block = PEMBlockForKey(p384);
  ASSERT_TRUE(block) << block.error();
  EXPECT_TRUE(block->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto back = ECPrivateKeyFromPEM(*block);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back->get(), p384.get()), 1);
  EXPECT_EQ(PEMBlockForKey(rsa).error(), "pemBlockForKey: not ecdsa private key");
}

TEST(Points, UncompressedP256OnTheCurveOnly) {
  const Key key = Generate("EC", "P-256");
  const std::string point = *P256PublicPoint(key);
  ASSERT_EQ(point.size(), 65u);
  auto back = P256KeyFromPoint(point);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), key.get()), 1);

  std::string off_curve = point;
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string compressed = point.substr(0, 33);
  compressed[0] = static_cast<char>(2 + (point[64] & 1));
  const std::string refused[] = {off_curve, compressed, point.substr(0, 64), point + '\0',
                                 "\x05" + point.substr(1), std::string(65, '\0')};
  for (const std::string& p : refused) EXPECT_FALSE(P256KeyFromPoint(p)) << Hex(p);

  // A key read from a compressed encoding still yields the full point.
  Key copy(EVP_PKEY_dup(key.get()));
  char compressed_form[] = "compressed";
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, compressed_form), 1);
  const std::string pem = PublicPEM(copy);
  auto parsed = ECPublicKeyFromPEM(pem);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(P256PublicPoint(*parsed), point);
}

TEST(Points, ECDHAgreesAndRefusesMixedCurves) {
  const Key a = Generate("EC", "P-256");
  const Key b = Generate("EC", "P-256");
  auto ab = DeriveSharedSecret(a, *P256KeyFromPoint(*P256PublicPoint(b)));
  auto ba = DeriveSharedSecret(b, a);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(DeriveSharedSecret(a, Generate("EC", "P-384")));
}

}  // namespace
}  // namespace protocol
