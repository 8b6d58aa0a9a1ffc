/*
 * Moves bytes between C++ strings and OpenSSL's memory BIOs, and hashes them with SHA-256.
 */
#include "protocol/openssl_util.h"

#include "pkg/base/error_text.h"

#include <climits>

namespace protocol::openssl {

std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

BIOPtr MemoryBIO(std::string_view bytes) {
  // The length parameter is an int, so a larger size would not survive the cast.
  if (bytes.size() > INT_MAX) return nullptr;
  // The BIO reads the caller's bytes in place, so they must outlive it.
  return BIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::expected<std::string, std::string> SHA256(std::string_view bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), Bytes(digest), &length, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(base::OpenSSLError("sha256"));
  }
  digest.resize(length);
  return digest;
}

}  // namespace protocol::openssl
