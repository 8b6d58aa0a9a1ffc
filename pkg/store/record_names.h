// The naming rules that every RecordStore applies to the ids it is given, so
// that what one backend accepts the others do: they are the record files'
// rules, where a device id names a file and a key id is decoded to name one.
#ifndef LANYARD_PKG_STORE_RECORD_NAMES_H_
#define LANYARD_PKG_STORE_RECORD_NAMES_H_

#include "protocol/base64.h"

#include <cstddef>
#include <string_view>

namespace store {

// A device id holds neither "/" nor a NUL.
inline bool GoodDeviceID(std::string_view id) {
  return id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A key id is the standard Base64 of at least one byte.
inline bool GoodKeyID(std::string_view id) {
  const auto bytes = protocol::DecodeBase64Std(id);
  return bytes && !bytes->empty();
}

// A nonce is the standard Base64 of 32 bytes.
inline constexpr std::size_t kNonceBytes = 32;
inline bool GoodNonce(std::string_view nonce) {
  const auto bytes = protocol::DecodeBase64Std(nonce);
  return bytes && bytes->size() == kNonceBytes;
}

}  // namespace store

#endif  // LANYARD_PKG_STORE_RECORD_NAMES_H_
