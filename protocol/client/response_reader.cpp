/*
 * Passes a response, the device's key and the optional PartyVInfo straight to OpenCompactJWE,
 * whose result or error text reaches the caller unchanged.
 */
#include "protocol/client/response_reader.h"

#include "protocol/jwe.h"

namespace protocol::client {

std::expected<OpenedResponse, std::string> OpenResponse(std::string_view jwe,
                                                        const Key& deviceEncryptionKey,
                                                        std::optional<std::string_view> partyVInfo) {
  return OpenCompactJWE(jwe, deviceEncryptionKey, partyVInfo);
}

}  // namespace protocol::client
