// Public keys parsed from their PEM text, kept for texts seen before: a Mac
// sends the same two device keys with every request, and parsing them costs
// more than the rest of reading its records.
//
// A key is handed out as a new reference to the one kept: OpenSSL keys may
// be used by many threads at once as long as none changes them, and nothing
// here does. The text is the whole lookup key, so a record that changes its
// keys simply brings new texts; a full cache drops an entry it holds.
#ifndef LANYARD_PKG_HANDLERS_KEY_CACHE_H_
#define LANYARD_PKG_HANDLERS_KEY_CACHE_H_

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/key.h"

namespace handlers {

class PublicKeyCache {
 public:
  explicit PublicKeyCache(std::size_t capacity) : capacity_(capacity) {}

  // As protocol::PublicKeyFromPEM(pem); failures are not kept.
  std::expected<protocol::Key, std::string> Parse(std::string_view pem);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, protocol::Key, Hash, std::equal_to<>> keys_;
};

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_KEY_CACHE_H_
