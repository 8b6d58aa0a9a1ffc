#include "pkg/handlers/key_cache.h"

#include <openssl/evp.h>

namespace handlers {
namespace {

protocol::Key Share(const protocol::Key& key) {
  EVP_PKEY_up_ref(key.get());
  return protocol::Key(key.get());
}

}  // namespace

std::expected<protocol::Key, std::string> PublicKeyCache::Parse(std::string_view pem) {
  {
    std::lock_guard lock(mu_);
    if (auto found = keys_.find(pem); found != keys_.end()) return Share(found->second);
  }
  auto key = protocol::PublicKeyFromPEM(pem);
  if (!key || capacity_ == 0) return key;
  std::lock_guard lock(mu_);
  if (keys_.size() >= capacity_) keys_.erase(keys_.begin());
  keys_.emplace(std::string(pem), Share(*key));
  return key;
}

}  // namespace handlers
