// Progress and trace lines on standard output. Each call is one write(2), so
// lines printed by concurrent requests never interleave.
#ifndef LANYARD_PROTOCOL_PRINT_H_
#define LANYARD_PROTOCOL_PRINT_H_

#include <string_view>

namespace protocol {

// Writes `text` and a line feed.
void Println(std::string_view text);

// Writes `text` with no line feed after it.
void Print(std::string_view text);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// False when a write fails.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_PRINT_H_
