/*
 * Turns text into single escaped lines on standard output. Println and Print pass their text
 * through EscapeControls and then Emit, which writes at once or, while a batch is alive, appends
 * to a buffer. The buffer and the flag that selects it are thread-local, so they need no lock, but
 * a batch must end on the thread that made it.
 */
#include "pkg/base/print.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMostHeld = 64 << 10;

// Whether a batch lives on this thread, and what it holds.
thread_local bool batching = false;
thread_local std::string held;

void Emit(const std::string& text) {
  if (!batching) {
    WriteAll(STDOUT_FILENO, text);
    return;
  }
  held.append(text);
  if (held.size() >= kMostHeld) {
    WriteAll(STDOUT_FILENO, held);
    held.clear();
  }
}

void AppendC0(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
  }
}

// The length of the escaped multi-byte control at the start of `rest`
// (C2 80..C2 9F, E2 80 A8, E2 80 A9), or 0.
std::size_t MultiByteControl(std::string_view rest) {
  // The cast matters where char is signed: the byte 0xc2 would compare as -62 and match nothing.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (rest.size() >= 2 && at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return 2;
  if (rest.size() >= 3 && at(0) == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9)) return 3;
  return 0;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      AppendC0(out, c);
      ++i;
    } else if (const std::size_t n = c >= 0xc2 ? MultiByteControl(text.substr(i)) : 0; n != 0) {
      // C2 85 gives 0x85, as the second byte equals the code point; E2 80 A8 gives 0x2000 | 0x28 =
      // 0x2028.
      const unsigned code = n == 2 ? static_cast<unsigned char>(text[i + 1])
                                   : 0x2000u | (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
      out += {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf],
              kHex[code & 0xf]};
      i += n;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as failure, so a descriptor that takes no bytes cannot keep the loop
    // running.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Println(std::string_view text) {
  // The line feed is added after escaping, or it would itself be written as an escape.
  std::string line = EscapeControls(text);
  line.push_back('\n');
  Emit(line);
}

void Print(std::string_view text) { Emit(EscapeControls(text)); }

// The flag is read before the body sets it, so an inner batch finds it true and its destructor
// leaves the held text to the outer one.
PrintBatch::PrintBatch() : outermost_(!batching) { batching = true; }

PrintBatch::~PrintBatch() {
  if (!outermost_) return;
  batching = false;
  if (!held.empty()) WriteAll(STDOUT_FILENO, held);
  held.clear();
}

}  // namespace base
