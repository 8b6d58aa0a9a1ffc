// AES-GCM with a 12-byte nonce and a 16-byte tag. The key's length selects
// AES-128, AES-192 or AES-256; any other length is an error.
#ifndef LANYARD_PROTOCOL_AES_GCM_H_
#define LANYARD_PROTOCOL_AES_GCM_H_

#include <expected>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// Ciphertext (as long as `plaintext`) followed by the tag.
std::expected<std::string, std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                                                   std::string_view plaintext, std::string_view aad);

// The plaintext of `sealed` (ciphertext followed by the tag), or an error when
// it does not authenticate.
std::expected<std::string, std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                                                   std::string_view sealed, std::string_view aad);

// `n` bytes from OpenSSL's random source.
std::expected<std::string, std::string> RandomBytes(std::size_t n);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_AES_GCM_H_
