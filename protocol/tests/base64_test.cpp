/*
 * Pins the Base64, base64url and hex helpers to exact texts, to round trips and, for the decoders,
 * to what they must refuse.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  // The explicit length keeps the zero byte. fb ff begins with the 6-bit values 62 and 63, where
  // the two alphabets differ.
  const std::string bytes("\xfb\xff\x00\x01\x02", 5);
  EXPECT_EQ(Base64Std(bytes), "+/8AAQI=");
  EXPECT_EQ(Base64URL(bytes), "-_8AAQI");
  EXPECT_EQ(Base64Std(std::string(32, '\0')), std::string(43, 'A') + "=");
  EXPECT_EQ(Base64Std(""), "");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // The byte is appended after the checks, so lengths 0 to 69 are tested, which covers each
  // remainder modulo 3.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(DecodeBase64Std(Base64Std(bytes)), bytes);
    EXPECT_EQ(DecodeBase64URL(Base64URL(bytes)), bytes);
    bytes += static_cast<char>(n * 37 + 200);
  }
}

TEST(Base64, DecodersAreStrict) {
  struct Case { const char* text; bool std_ok; bool url_ok; };
  const Case cases[] = {
      {"AAEC", true, true},
      {"AAE=", true, false},    // padding belongs to the standard form only
      {"AAE", false, true},
      {"AAF=", false, false},   // non-zero bits left over
      {"AA=E", false, false},
      {"A===", false, false},
      {"A", false, false},
      {"AA\nEC", false, false},
      {"+/8A", true, false},
      {"-_8A", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64Std(c.text).has_value(), c.std_ok) << c.text;
    EXPECT_EQ(DecodeBase64URL(c.text).has_value(), c.url_ok) << c.text;
  }
}

TEST(Hex, IsLowerCase) {
  EXPECT_EQ(Hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

}  // namespace
}  // namespace protocol
