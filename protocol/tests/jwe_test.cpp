/*
 * Tests the encryption of responses to a device key, from the key derivation up to the finished
 * token. Published example values check ConcatKDF and the reader against data made elsewhere;
 * after that the reader serves to open what EncryptTokenWithA256GCM makes. The remaining tests fix
 * the exact header text, the lenient treatment of the apv, the refusal of keys on other curves and
 * the byte layout of the apu.
 */
#include "protocol/jwe.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <vector>

#include "protocol/base64.h"
#include "protocol/client/response_reader.h"
#include "protocol/tests/test_support.h"

namespace protocol {
namespace {

using testing::ExampleKey;
using testing::ExampleText;
using testing::FromHex;
using testing::NewKey;
using testing::Printed;

// Empty parts are kept: "h..i.c.t" gives five, the second empty. For the last part dot is npos,
// and substr cuts the oversized length at the end. The views point into the argument, which must
// outlive them.
std::vector<std::string_view> Parts(std::string_view compact) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = compact.find('.', start);
    parts.push_back(compact.substr(start, dot - start));
    if (dot == compact.npos) return parts;
    start = dot + 1;
  }
}

// Z, PartyUInfo and PartyVInfo out of a complete Concat KDF input.
struct KDFInput {
  std::string z, apu, apv;
};

KDFInput SplitKDFInput(std::string_view input) {
  // Consumes bytes from the front, so the calls below must follow the order of the fields. The
  // input has to be complete, as remove_prefix may not go past its end.
  auto take = [&](std::size_t n) {
    std::string out(input.substr(0, n));
    input.remove_prefix(n);
    return out;
  };
  // Lengths are four bytes, big-endian: 00 00 00 07 gives 7, the length of "A256GCM".
  auto length = [&] {
    const std::string l = take(4);
    std::size_t n = 0;
    for (unsigned char c : l) n = n << 8 | c;
    return n;
  };
  KDFInput parts;
  EXPECT_EQ(Hex(take(4)), "00000001");
  parts.z = take(32);
  EXPECT_EQ(take(length()), "A256GCM");
  parts.apu = take(length());
  parts.apv = take(length());
  // What is left is the key length in bits, 0x100 = 256.
  EXPECT_EQ(Hex(std::string(input)), "00000100");
  return parts;
}

TEST(ConcatKDF, ReproducesVendorContentKeys) {
  for (const char* example : {"login_example.derived", "kdf_example"}) {
    const std::string base = example;
    const KDFInput in = SplitKDFInput(FromHex(ExampleText(base + ".kdf_input_hex")));
    EXPECT_EQ(in.z, FromHex(ExampleText(base + ".Z_hex"))) << example;
    // Only the three variable fields go in; counter, algorithm name and key length must be added
    // by ConcatKDF itself for the key to match.
    auto key = ConcatKDF(in.z, in.apu, in.apv);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, FromHex(ExampleText(base + ".content_key_hex"))) << example;
  }
  // The login example's party infos are the response's apu and the request's apv.
  const KDFInput login = SplitKDFInput(FromHex(ExampleText("login_example.derived.kdf_input_hex")));
  EXPECT_EQ(login.apu, FromHex(ExampleText("login_example.response_apu_hex")));
  EXPECT_EQ(login.apv, FromHex(ExampleText("login_example.request_apv_hex")));
}

TEST(ResponseReader, OpensVendorResponse) {
  const Key device = ExampleKey("device_encryption_key_jwk", true);
  const std::string apv = FromHex(ExampleText("login_example.request_apv_hex"));
  auto opened = client::OpenResponse(ExampleText("login_example.response_jwe"), device, apv);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->plaintext, ExampleText("login_example.derived.plaintext"));
  // Without the request's apv (the example's header has none) it cannot open.
  EXPECT_FALSE(client::OpenResponse(ExampleText("login_example.response_jwe"), device));
}

TEST(Encrypt, OpensToThePlaintextWithFreshKeysAndIVs) {
  const Key device = NewKey();
  const std::string body = R"({"id_token":"a.b.c","x":"<&>"})";
  const std::string apv = ExampleText("login_example.login_request_claims.jwe_crypto.apv");
  auto first = EncryptTokenWithA256GCM(body, device, apv);
  auto second = EncryptTokenWithA256GCM(body, device, apv);
  ASSERT_TRUE(first && second);

  const std::vector<std::string_view> a = Parts(*first);
  const std::vector<std::string_view> b = Parts(*second);
  ASSERT_EQ(a.size(), 5u) << *first;
  // With direct ECDH-ES the derived key encrypts the content itself, so the encrypted key part is
  // empty. A 12-byte IV takes 16 characters, a 16-byte tag 22.
  EXPECT_EQ(a[1], "");
  EXPECT_EQ(a[2].size(), 16u);
  EXPECT_EQ(a[4].size(), 22u);
  // Part 1 is left out because it is empty in both tokens; the others must differ although body,
  // key and apv are the same.
  for (int i : {0, 2, 3, 4}) {
    EXPECT_TRUE(DecodeBase64URL(a[i])) << "part " << i;
    EXPECT_NE(a[i], b[i]) << "part " << i;
  }

  auto opened = client::OpenResponse(*first, device);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->plaintext, body);
  const boost::json::value header = boost::json::parse(opened->header);
  const std::string x(header.at("epk").at("x").as_string());
  const std::string y(header.at("epk").at("y").as_string());
  const std::string apu(header.at("apu").as_string());
  // Compared as text, so the member order counts too. The coordinates and the apu are new in each
  // token and are therefore taken from the parsed header.
  EXPECT_EQ(opened->header,
            R"({"enc":"A256GCM","kid":"ephemeralKey","epk":{"y":")" + y + R"(","x":")" + x +
                R"(","kty":"EC","crv":"P-256"},"apu":")" + apu +
                R"(","typ":"platformsso-login-response+jwt","alg":"ECDH-ES","apv":")" + apv + R"("})");
  EXPECT_EQ(x.size(), 43u);
  EXPECT_EQ(y.size(), 43u);
  EXPECT_EQ(apu.size(), 104u);
  // The parts are 4 + 5 + 4 + 65 = 78 bytes, hence 104 characters. The literal is split after \x05
  // because the A that follows would be read as another hex digit, and its length is given because
  // it contains zero bytes.
  EXPECT_EQ(*DecodeBase64URL(apu), std::string("\0\0\0\x05" "APPLE\0\0\0\x41\x04", 14) + *DecodeBase64URL(x) + *DecodeBase64URL(y));

  // Another device key cannot open it.
  EXPECT_FALSE(client::OpenResponse(*first, NewKey()));
}

TEST(Encrypt, ApvIsDecodedLenientlyAndSentAsGiven) {
  struct Case {
    std::string apv;
    std::string party_v_info;
  };
  // In QUJDRE the tail RE is 010001 000100: the first eight bits are 0x44, "D", and the last four
  // are ignored. A group with a bad character goes as a whole, along with what follows it.
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUJDRA", "ABCD"},
      {"QUJDRE", "ABCD"},              // spare bits ignored
      {"QUJDREVG", "ABCDEF"},
      {"QU\r\nJD\nRA", "ABCD"},        // CR and LF skipped
      {"QUJDR*VG", "ABC"},             // bad character: its group is dropped
      {"QUJDREU=", "ABC"},             // "=" is outside the alphabet
      {"QUJDREVGR", "ABCDEF"},         // a last lone character is dropped
      {"*", ""},
      {"QUJD+/8A", "ABC"},             // standard alphabet characters are outside it
  };
  const Key device = NewKey();
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAPVLeniently(c.apv), c.party_v_info) << c.apv;
    auto jwe = EncryptTokenWithA256GCM("{}", device, c.apv);
    ASSERT_TRUE(jwe);
    // The reader gets the expected bytes directly, so it opens the token only if the encryption
    // derived its key from the same lenient decoding.
    auto opened = client::OpenResponse(*jwe, device, c.party_v_info);
    ASSERT_TRUE(opened) << c.apv;
    EXPECT_TRUE(opened->header.ends_with(",\"apv\":" + boost::json::serialize(boost::json::string(c.apv)) + "}"))
        << opened->header;
  }
}

TEST(Encrypt, DeviceKeyOffP256IsASilentError) {
  for (const char* curve : {"P-384", "P-521"}) {
    std::expected<std::string, std::string> jwe;
    // Off P-256 the call must return an error and leave the output empty, so both are captured.
    const std::string printed = Printed([&] { jwe = EncryptTokenWithA256GCM("{}", NewKey(curve), ""); });
    EXPECT_FALSE(jwe) << curve;
    EXPECT_EQ(printed, "");
  }
}

TEST(BuildAPU, LayoutKeepsLeadingZeroCoordinates) {
  // About one key in 256 has an x coordinate whose top byte is zero.
  for (int i = 0; i < 5000; ++i) {
    const Key key = NewKey();
    const std::string point = *P256PublicPoint(key);
    // Byte 0 is the 0x04 prefix, so byte 1 is the top byte of x. The chance that 5000 keys all
    // miss is about 3 in a billion.
    if (point[1] != '\0') continue;
    auto apu = BuildAPU(key);
    ASSERT_TRUE(apu);
    ASSERT_EQ(apu->size(), 78u);
    EXPECT_EQ(apu->substr(0, 14), std::string("\0\0\0\x05" "APPLE\0\0\0\x41\x04", 14));
    // The point starts after 4 + 5 + 4 = 13 bytes.
    EXPECT_EQ(apu->substr(13), point);
    // With the zero byte kept, x takes 43 characters; 31 bytes would take 42.
    EXPECT_EQ(Base64URL(point.substr(1, 32)).size(), 43u);
    return;
  }
  FAIL() << "no key with a leading zero x in 5000";
}

}  // namespace
}  // namespace protocol
