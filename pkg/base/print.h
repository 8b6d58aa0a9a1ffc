// Progress and trace lines on standard output. Each call is one write(2), or
// one part of a PrintBatch's, so lines printed by concurrent requests never
// interleave.
//
// One event, one line: what is printed often carries outside text (a user
// name, a key id, a path, an error that quotes its input), so every control
// character in it is written as an escape and no input can start a line of
// its own or rewrite one on a terminal. Text without control characters is
// written exactly as given.
#ifndef LANYARD_PKG_BASE_PRINT_H_
#define LANYARD_PKG_BASE_PRINT_H_

#include <string>
#include <string_view>

namespace base {

// Writes `text`, escaped, and a line feed.
void Println(std::string_view text);

// Writes `text`, escaped, with no line feed after it.
void Print(std::string_view text);

// Holds what this thread prints while the batch lives and writes it in one
// write(2) when the batch ends (or when it has grown past 64 KiB): for work
// that never waits, such as a request answered on an I/O thread, whose lines
// would otherwise cost a system call each and appear at most that work's run
// time later. A batch made inside another joins it.
class PrintBatch {
 public:
  PrintBatch();
  ~PrintBatch();
  PrintBatch(const PrintBatch&) = delete;
  PrintBatch& operator=(const PrintBatch&) = delete;

 private:
  bool outermost_;
};

// `text` with its control characters escaped: the C0 controls and DEL as
// "\t", "\n", "\r" or "\x1b" (two lower-case hexadecimal digits), the C1
// controls U+0080 to U+009F and the separators U+2028 and U+2029 (which some
// log viewers break lines at) as "\u0085", "\u2028". Every other byte,
// invalid UTF-8 included, is kept.
std::string EscapeControls(std::string_view text);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// False when a write fails.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace base

#endif  // LANYARD_PKG_BASE_PRINT_H_
