// The embedded assertion's path: header checks, apv layout, decryption and
// the claims reader. Modes (first byte, low two bits): 0 opens the data as
// the assertion; 1 seals the data as the claims to the fuzzer's key, in the
// layout the server takes, so that the claims reader sees it; 2 takes the
// data as the protected header's JSON in front of a fixed remainder; 3 seals
// the data as claims under an apv whose nonce is the data too. The seeds are
// taken from tests/data/embedded-assertion-constructed.json, an assertion
// built from the documented layout, not issued by the vendor.
#include "protocol/base64.h"
#include "protocol/client/assertion_writer.h"
#include "protocol/embedded_assertion.h"
#include "protocol/fuzz/fuzz_support.h"
#include "protocol/jwe.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  protocol::fuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace protocol;
  const fuzz::Input input = fuzz::Split(bytes, size);
  const Key& key = fuzz::FixedKey();
  static const std::string kid = *DeviceKeyID(key);
  static const std::string point = *P256PublicPoint(key);
  const AssertionKey keys[] = {{kid, &key}};
  std::string jwe;
  switch (input.mode & 3) {
    case 0:
      jwe = input.data;
      break;
    case 2:
      jwe = Base64URL(input.data) + "..AAAAAAAAAAAAAAAA.AAAA.AAAAAAAAAAAAAAAAAAAAAA";
      break;
    default: {
      const std::string nonce = input.mode & 2 ? std::string(input.data) : "n";
      const std::string apv = client::AssertionAPV("APPLEEMBEDDED", point, nonce);
      auto sealed = SealCompactJWE(input.data, key, {.type = kEmbeddedAssertionType, .key_id = kid},
                                   Base64URL(apv), apv);
      if (!sealed) return 0;
      jwe = *std::move(sealed);
    }
  }
  (void)OpenEmbeddedAssertion(jwe, keys, "APPLEEMBEDDED");
  return 0;
}
