/*
 * Checks escaping on its own and then the bytes that reach standard output, by pointing the
 * descriptor at a temporary file. Reading that file while a batch is still alive shows when the
 * held text is written, not only what it is.
 */
#include "pkg/base/print.h"

#include <gtest/gtest.h>

#include "pkg/base/tests/capture.h"

namespace base {
namespace {

TEST(EscapeControls, EscapesEveryControlAndKeepsTheRest) {
  struct Case { std::string in; std::string out; };
  // Neighbours of the escaped ranges must survive: U+00A0 (C2 A0) follows the last C1 control and
  // U+2027 precedes U+2028. Truncated sequences at the end of the input are kept too.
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
  base::StdoutCapture capture;
  Println("invalid username or password for user alice\nLDAP Auth\r");
  Print("no line feed\n");
  Println("");
  EXPECT_EQ(capture.Take(), "invalid username or password for user alice\\nLDAP Auth\\r\nno line feed\\n\n");
}

TEST(PrintBatch, HoldsTheThreadsLinesAndWritesThemOnce) {
  base::StdoutCapture out;
  {
    PrintBatch batch;
    Println("Request for /token");
    {
      PrintBatch inner;
      Print("user\nname");
    }
    Println("");
    // The inner batch has ended by now, and its end must not write anything.
    EXPECT_EQ(out.SoFar(), "");
  }
  EXPECT_EQ(out.SoFar(), "Request for /token\nuser\\nname\n");
  Println("after");
  EXPECT_EQ(out.Take(), "Request for /token\nuser\\nname\nafter\n");
}

TEST(PrintBatch, WritesWhatItHoldsOnceItHoldsMoreThan64KiB) {
  base::StdoutCapture out;
  const std::string line(1000, 'x');
  PrintBatch batch;
  std::size_t held = 0;
  // Each pass adds 1001 bytes, so the 66th line brings the total to 66066, the first above 65536;
  // the 70 KiB bound stops the loop if no write comes.
  while (out.SoFar().empty()) {
    ASSERT_LE(held, std::size_t{70} << 10);
    Println(line);
    held += line.size() + 1;
  }
  EXPECT_GE(held, std::size_t{64} << 10);
}

}  // namespace
}  // namespace base
