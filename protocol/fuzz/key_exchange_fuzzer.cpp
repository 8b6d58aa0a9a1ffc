// The key-exchange path: key context and point decoding. The data is the key
// context and the other public key, separated by the last line feed. Mode
// (first byte, low bit) 1 seals the key context text under the device's key
// exchange key first, so that the PEM and key parsing see it.
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/fuzz/fuzz_support.h"
#include "protocol/responses.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  protocol::fuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace protocol;
  static const std::string kContextKey(32, '\x42');
  const fuzz::Input input = fuzz::Split(bytes, size);
  const std::size_t newline = input.data.rfind('\n');
  std::string_view context = input.data.substr(0, newline);
  const std::string_view point = newline == input.data.npos ? std::string_view() : input.data.substr(newline + 1);

  KeyRequestBody request;
  request.RequestType = "key_exchange";
  request.OtherPublicKey = point;
  if (input.mode & 1) {
    const std::string nonce(kGCMNonceSize, '\x01');
    request.KeyContext = Base64URL(nonce + *SealAESGCM(kContextKey, nonce, context, ""));
  } else {
    request.KeyContext = context;
  }
  (void)CreateKeyExchangeResponseClaims(request, fuzz::FixedKey(), kContextKey);
  return 0;
}
