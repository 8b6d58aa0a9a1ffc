#include "pkg/handlers/key_cache.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <vector>

namespace handlers {
namespace {

std::string PublicPEM(const protocol::Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// Each text gets its own key back, from the cache or parsed anew once the
// cache dropped it; a text that does not parse is refused every time.
TEST(PublicKeyCache, EachTextGetsItsOwnKey) {
  PublicKeyCache cache(2);
  std::vector<protocol::Key> keys;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(std::move(*protocol::GenerateP256Key()));
    texts.push_back(PublicPEM(keys.back()));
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
