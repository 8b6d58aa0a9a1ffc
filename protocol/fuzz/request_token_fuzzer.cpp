// The request-token path: parse, verify, read claims. Modes (first byte, low
// two bits): 0 and 1 verify the data as a version 1.0 or 2.0 token; 2 and 3
// first sign the data as the payload of a compact ES256 token, so that the
// claim readers see it.
#include <openssl/evp.h>

#include "protocol/base64.h"
#include "protocol/ecdsa.h"
#include "protocol/fuzz/fuzz_support.h"
#include "protocol/jws.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  protocol::fuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace protocol;
  const fuzz::Input input = fuzz::Split(bytes, size);
  const Key& key = fuzz::FixedKey();
  std::string token(input.data);
  if (input.mode & 2) {
    const std::string signing_input = Base64URL(R"({"alg":"ES256","kid":"k"})") + "." + Base64URL(input.data);
    token = signing_input + "." + Base64URL(*SignRawECDSA(key, EVP_sha256(), 32, signing_input));
  }
  if (input.mode & 1) {
    (void)VerifyJWTAndReturnKeyRequestClaims(token, key);
  } else {
    (void)VerifyJWTAndReturnUserClaims(token, key);
  }
  return 0;
}
