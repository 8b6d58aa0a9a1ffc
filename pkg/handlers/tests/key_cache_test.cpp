#include "pkg/handlers/key_cache.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <vector>

#include "tools/device_identity.h"

namespace handlers {
namespace {

// Each text gets its own key back, from the cache or parsed anew once the
// cache dropped it; a text that does not parse is refused every time.
TEST(PublicKeyCache, EachTextGetsItsOwnKey) {
  PublicKeyCache cache(2);
  std::vector<protocol::Key> keys;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(std::move(*protocol::GenerateP256Key()));
    texts.push_back(*device::PublicKeyPEM(keys.back()));
  }
  auto first = cache.Parse(texts[0]);
  ASSERT_TRUE(first);
  auto again = cache.Parse(texts[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // kept, not parsed again

  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto key = cache.Parse(texts[i]);
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_eq(key->get(), keys[i].get()), 1) << "text " << i;
    }
  }
  EXPECT_FALSE(cache.Parse("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(cache.Parse("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
}

}  // namespace
}  // namespace handlers
