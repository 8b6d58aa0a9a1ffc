// The signing keys as record files: the current key at the path given, the
// staged next key beside it as "<path>.next" (Category "nextKey") and the
// previous key as "<path>.previous" (Category "previousKey").
//
// Current prints "No flat file JWKS stored, creating one" and stores a new
// key when the file does not exist; otherwise prints "jwks file exists.
// reading" and reads it, keeping the decoded record while the file stays
// unchanged. Its errors carry the texts "error creating jwks", "error reading
// file" (also printed) and "error Unmarshal file".
#ifndef LANYARD_PKG_STORE_FILE_SIGNING_KEYS_H_
#define LANYARD_PKG_STORE_FILE_SIGNING_KEYS_H_

#include "pkg/store/record_cache.h"
#include "pkg/store/signing_keys.h"

#include <string>

namespace store {

class FileSigningKeys final : public SigningKeys {
 public:
  // The keys for `use` at `path` (an encryption key ring prints its own
  // lines, see MakingLine).
  explicit FileSigningKeys(std::string path, KeyUse use = KeyUse::kSigning);

  Result<protocol::SigningKey> Current() override;
  // The record files' paths.
  std::string Location(KeyRole role) const override;

 protected:
  // Read's error texts are the path and what failed; Write's likewise.
  Result<std::optional<protocol::SigningKey>> Read(KeyRole role) const override;
  Result<void> Write(KeyRole role, const protocol::SigningKey& key) override;
  Result<void> Delete(KeyRole role) override;

 private:
  const std::string path_, next_path_, previous_path_;
  // Read on every token request.
  RecordCache<protocol::SigningKey> cache_{4};
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_FILE_SIGNING_KEYS_H_
