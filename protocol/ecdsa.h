// ECDSA signatures in the JOSE form (RFC 7518 §3.4): r followed by s, each a
// big-endian number as long as the curve's order.
#ifndef LANYARD_PROTOCOL_ECDSA_H_
#define LANYARD_PROTOCOL_ECDSA_H_

#include <openssl/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "protocol/key.h"

namespace protocol {

// Signs `input` hashed with `digest`; the result is 2 × `half` bytes.
std::expected<std::string, std::string> SignRawECDSA(const Key& key, const EVP_MD* digest,
                                                     std::size_t half, std::string_view input);

// True when `signature` (r || s, two equal halves) is `key`'s signature of
// `input` hashed with `digest`.
bool VerifyRawECDSA(const Key& key, const EVP_MD* digest, std::string_view input,
                    std::string_view signature);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_ECDSA_H_
