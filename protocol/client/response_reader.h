// The device's side of a response: opens the compact JWE that the service
// encrypts to a device (ECDH-ES on P-256 with A256GCM), as a Mac does.
// Used by the tests and by the device tool.
#ifndef LANYARD_PROTOCOL_CLIENT_RESPONSE_READER_H_
#define LANYARD_PROTOCOL_CLIENT_RESPONSE_READER_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/jwe.h"
#include "protocol/key.h"

namespace protocol::client {

using OpenedResponse = OpenedJWE;

// Opens `jwe` with the device's encryption key. The PartyUInfo is taken from
// the header's "apu"; the PartyVInfo is `partyVInfo` when given (the bytes the
// device put in its request), else the header's "apv".
std::expected<OpenedResponse, std::string> OpenResponse(
    std::string_view jwe, const Key& deviceEncryptionKey,
    std::optional<std::string_view> partyVInfo = std::nullopt);

}  // namespace protocol::client

#endif  // LANYARD_PROTOCOL_CLIENT_RESPONSE_READER_H_
