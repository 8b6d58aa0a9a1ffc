// Base64 codecs (RFC 4648). Standard means the standard alphabet with "="
// padding; URL means the URL-safe alphabet without padding (RFC 7515 §2).
// The decoders are strict: they refuse characters outside the alphabet, white
// space, wrong padding and non-zero bits left over in the last character.
#ifndef LANYARD_PROTOCOL_BASE64_H_
#define LANYARD_PROTOCOL_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Std(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

std::optional<std::string> DecodeBase64Std(std::string_view text);
std::optional<std::string> DecodeBase64URL(std::string_view text);

// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_BASE64_H_
