// Encryption of every answer to a device: a compact JWE (RFC 7516) with
// ECDH-ES key agreement in direct mode on P-256 and A256GCM content
// encryption (RFC 7518 §4.6, §5.3), with the PSSO PartyUInfo.
#ifndef LANYARD_PROTOCOL_JWE_H_
#define LANYARD_PROTOCOL_JWE_H_

#include <expected>
#include <string>
#include <string_view>

#include "protocol/key.h"

namespace protocol {

inline constexpr std::size_t kPartyUInfoSize = 78;

// The PartyUInfo of a response, 78 bytes: 00000005 "APPLE" 00000041 and the
// ephemeral key's uncompressed point (04 || x || y, 32 bytes each).
std::expected<std::string, std::string> BuildAPU(const Key& ephemeralKey);

// The bytes of a request's "apv", decoded leniently: CR and LF are skipped;
// decoding stops at the group of four characters that holds a character
// outside the base64url alphabet ("=" included), keeping the bytes of the
// complete groups before it; a last group of one character is dropped.
std::string DecodeAPVLeniently(std::string_view apv);

// The A256GCM content key of ECDH-ES: the Concat KDF (NIST SP 800-56A, RFC
// 7518 §4.6.2) over the shared secret `z` with AlgorithmID "A256GCM", each
// party info with its own 32-bit length prefix, and SuppPubInfo 256.
std::expected<std::string, std::string> ConcatKDF(std::string_view z, std::string_view partyUInfo,
                                                  std::string_view partyVInfo);

// `jweBodyCompact` as a compact JWE to the device's P-256 key: a fresh
// ephemeral key and IV per call, the header members enc, kid, epk, apu, typ,
// alg, apv (apv exactly as given), an empty encrypted-key part. Prints "error
// making ephemeral key" when key generation fails; other failures, a device
// key not on P-256 included, are returned silently.
std::expected<std::string, std::string> EncryptTokenWithA256GCM(
    std::string_view jweBodyCompact, const Key& deviceEncryptionPublicKey, std::string_view apv);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_JWE_H_
