/*
 * Writes text to a file descriptor, looping until every byte is out or a write fails.
 */
#include "protocol/print.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace protocol {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Println(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace protocol
