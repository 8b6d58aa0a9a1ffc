#include "protocol/print.h"

#include <gtest/gtest.h>

#include "pkg/file/tests/capture.h"

namespace protocol {
namespace {

TEST(EscapeControls, EscapesEveryControlAndKeepsTheRest) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"Request for /token", "Request for /token"},
      {"alice\nForged line", "alice\\nForged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\x00\x01\x1b[2K\x1f\x7f", 8), "\\x00\\x01\\x1b[2K\\x1f\\x7f"},
      {"nel\u0085 csi\u009b pad\u0080", "nel\\u0085 csi\\u009b pad\\u0080"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"\u00e9\u00a0\u20ac\u2027\U0001f600 dc=\\x", "\u00e9\u00a0\u20ac\u2027\U0001f600 dc=\\x"},
      {"bad \xff\xc2 utf-8 \xe2\x80", "bad \xff\xc2 utf-8 \xe2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

TEST(Println, OneCallIsOneLine) {
  file::StdoutCapture capture;
  Println("invalid username or password for user alice\nLDAP Auth\r");
  Print("no line feed\n");
  Println("");
  EXPECT_EQ(capture.Take(), "invalid username or password for user alice\\nLDAP Auth\\r\nno line feed\\n\n");
}

}  // namespace
}  // namespace protocol
