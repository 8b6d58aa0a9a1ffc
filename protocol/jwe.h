// Encryption of every answer to a device: a compact JWE (RFC 7516) with
// ECDH-ES key agreement in direct mode on P-256 and A256GCM content
// encryption (RFC 7518 §4.6, §5.3), with the PSSO PartyUInfo.
#ifndef LANYARD_PROTOCOL_JWE_H_
#define LANYARD_PROTOCOL_JWE_H_

#include <expected>
#include <optional>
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

// What a sealed JWE's protected header names besides the key agreement.
struct JWENames {
  std::string_view type;    // "typ"
  std::string_view key_id;  // "kid"
};

// `plaintext` as a compact JWE to the P-256 key `recipientKey`: a fresh
// ephemeral key and IV per call, the header members enc, kid, epk, apu, typ,
// alg, apv (`apvText`, as given), an empty encrypted-key part; the content
// key derived with the PartyVInfo `apvBytes`. Prints "error making ephemeral
// key" when key generation fails; other failures, a key not on P-256
// included, are returned silently.
std::expected<std::string, std::string> SealCompactJWE(std::string_view plaintext, const Key& recipientKey,
                                                       const JWENames& names, std::string_view apvText,
                                                       std::string_view apvBytes);

// `jweBodyCompact` as a compact JWE to the device's P-256 key, as
// SealCompactJWE makes it with the "typ" platformsso-login-response+jwt, the
// "kid" ephemeralKey, and the PartyVInfo decoded leniently from `apv`.
std::expected<std::string, std::string> EncryptTokenWithA256GCM(
    std::string_view jweBodyCompact, const Key& deviceEncryptionPublicKey, std::string_view apv);

struct OpenedJWE {
  std::string header;     // the protected header's JSON text
  std::string plaintext;  // the decrypted body
};

// Opens the compact JWE `jwe` (ECDH-ES in direct mode with an "epk" on
// P-256, A256GCM, the protected header as the additional data) with the
// recipient's key pair. The PartyUInfo is taken from the header's "apu"; the
// PartyVInfo is `partyVInfo` when given, else the header's "apv". Errors
// begin "jwe: " and say what is wrong; a JWE that does not authenticate is
// one of them.
std::expected<OpenedJWE, std::string> OpenCompactJWE(std::string_view jwe, const Key& recipientKey,
                                                     std::optional<std::string_view> partyVInfo = std::nullopt);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_JWE_H_
