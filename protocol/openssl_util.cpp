#include "protocol/openssl_util.h"

#include <climits>

namespace protocol::openssl {

std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

BIOPtr MemoryBIO(std::string_view bytes) {
  if (bytes.size() > INT_MAX) return nullptr;
  return BIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace protocol::openssl
