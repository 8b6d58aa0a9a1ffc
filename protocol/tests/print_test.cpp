#include "protocol/print.h"

#include <fcntl.h>
#include <unistd.h>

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

// Standard output into a pipe, for as long as it lives, read without waiting.
class StdoutPipe {
 public:
  StdoutPipe() {
    EXPECT_EQ(::pipe2(ends_, O_NONBLOCK), 0);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends_[1], STDOUT_FILENO);
  }
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    for (int fd : {saved_, ends_[0], ends_[1]}) ::close(fd);
  }
  // What one read(2) returns now: one write's bytes when one was made.
  std::string ReadOnce() {
    std::string out(1 << 20, '\0');
    const ssize_t n = ::read(ends_[0], out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(PrintBatch, HoldsTheThreadsLinesAndWritesThemOnce) {
  StdoutPipe out;
  {
    PrintBatch batch;
    Println("Request for /token");
    {
      PrintBatch inner;
      Print("user\nname");
    }
    Println("");
    EXPECT_EQ(out.ReadOnce(), "");
  }
  EXPECT_EQ(out.ReadOnce(), "Request for /token\nuser\\nname\n");
  Println("after");
  EXPECT_EQ(out.ReadOnce(), "after\n");
}

TEST(PrintBatch, WritesWhatItHoldsOnceItHoldsMoreThan64KiB) {
  StdoutPipe out;
  const std::string line(1000, 'x');
  PrintBatch batch;
  std::size_t held = 0;
  while (out.ReadOnce().empty()) {
    ASSERT_LE(held, std::size_t{70} << 10);
    Println(line);
    held += line.size() + 1;
  }
  EXPECT_GE(held, std::size_t{64} << 10);
}

}  // namespace
}  // namespace protocol
