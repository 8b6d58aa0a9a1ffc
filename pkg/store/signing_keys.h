// The service's signing keys: the current key, which signs ID tokens; a
// staged next key, published before it signs; and the previous key, kept
// published after an activation until it is retired. An interface, with the
// key record files (FileSigningKeys) and memory (MemorySigningKeys) behind it.
//
// Contract of every implementation: each step replaces or deletes whole
// records, and a current key always exists once Current has succeeded, so a
// reader signs with the old key or the new one, never with none. An
// activation cut short is finished by running it again. Changes are seen by
// the next call through any SigningKeys over the same records.
#ifndef LANYARD_PKG_STORE_SIGNING_KEYS_H_
#define LANYARD_PKG_STORE_SIGNING_KEYS_H_

#include "pkg/base/error.h"
#include "protocol/signing_key.h"

#include <optional>

namespace store {

using base::Error;
using base::Result;

// The key records as they stand.
struct KeyRing {
  protocol::SigningKey current;
  std::optional<protocol::SigningKey> next;
  std::optional<protocol::SigningKey> previous;
};

class SigningKeys {
 public:
  virtual ~SigningKeys() = default;

  // The current key; made and stored when there is none yet.
  virtual Result<protocol::SigningKey> Current() = 0;

  // All three records; kMissing when there is no current key yet.
  virtual Result<KeyRing> Load() const = 0;

  // Makes a new key and stores it as the staged next key. kRefused while a
  // key is staged already or a previous key is still kept.
  virtual Result<protocol::SigningKey> Stage() = 0;

  // Makes the staged key current and keeps the current one as previous;
  // returns the new ring. kMissing when nothing is staged; kRefused while a
  // previous key other than the current one is kept.
  virtual Result<KeyRing> Activate() = 0;

  // Deletes the previous key and returns it; kMissing when there is none.
  virtual Result<protocol::SigningKey> Retire() = 0;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_SIGNING_KEYS_H_
