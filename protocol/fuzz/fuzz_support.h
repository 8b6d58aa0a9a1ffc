// What the protocol fuzzers share.
#ifndef LANYARD_PROTOCOL_FUZZ_FUZZ_SUPPORT_H_
#define LANYARD_PROTOCOL_FUZZ_FUZZ_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/key.h"

namespace protocol::fuzz {

// The error lines the operations print would drown the fuzzer's report.
inline void SilenceStandardOutput() {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
}

// A P-256 key pair made once per process.
inline const Key& FixedKey() {
  static const Key key = std::move(*GenerateP256Key());
  return key;
}

// The input's first byte chooses a mode; the rest is the data.
struct Input {
  std::uint8_t mode = 0;
  std::string_view data;
};

inline Input Split(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return {};
  return {bytes[0], std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1)};
}

}  // namespace protocol::fuzz

#endif  // LANYARD_PROTOCOL_FUZZ_FUZZ_SUPPORT_H_
