#include "protocol/print.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace protocol {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Println(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace protocol
