// The service's signing keys (and, over records of their own, its
// encryption keys, see KeyUse): the current key, which signs ID tokens; a
// staged next key, published before it signs; and the previous key, kept
// published after an activation until it is retired. An interface, with the
// key record files (FileSigningKeys) and memory (MemorySigningKeys) behind it.
//
// Contract of every implementation: each step replaces or deletes whole
// records, and once a current key exists there always is one, so a reader
// signs with the old key or the new one, never with none. An activation cut
// short is finished by running it again. Changes are seen by the next call
// through any SigningKeys over the same records. Safe for concurrent use.
#ifndef LANYARD_PKG_STORE_SIGNING_KEYS_H_
#define LANYARD_PKG_STORE_SIGNING_KEYS_H_

#include "pkg/base/error.h"
#include "protocol/signing_key.h"

#include <optional>
#include <string>

namespace store {

using base::Error;
using base::Result;

// The key records as they stand.
struct KeyRing {
  protocol::SigningKey current;
  std::optional<protocol::SigningKey> next;
  std::optional<protocol::SigningKey> previous;
};

enum class KeyRole { kCurrent, kNext, kPrevious };

// What a ring's keys are for: signing ID tokens, or opening the passwords
// that Macs encrypt to the server (its encryption key). Each use is a ring of
// its own, over records of its own, rotated alike.
enum class KeyUse { kSigning, kEncryption };

// A new key record for `use` (protocol::CreateSigningKey or
// protocol::CreateEncryptionKey); kWriteFailed when it can't be made.
Result<protocol::SigningKey> MakeKey(KeyUse use);

// The lines a backend's Current prints when it makes the ring's first key,
// and when it reads the key (nullptr: none).
const char* MakingLine(KeyUse use);
const char* ReadingLine(KeyUse use);

// The rotation's steps are written once here over three record operations
// (Read, Write, Delete) that each backend provides; a backend may replace a
// step to run it as one transaction.
class SigningKeys {
 public:
  explicit SigningKeys(KeyUse use = KeyUse::kSigning) : use_(use) {}
  virtual ~SigningKeys() = default;

  KeyUse use() const { return use_; }

  // The current key; made and stored when there is none yet. kUnreadable or
  // kMalformed when the record can't be read or decoded, kWriteFailed when a
  // new one can't be stored.
  virtual Result<protocol::SigningKey> Current() = 0;

  // Whether Current would answer now from memory or a local file, without
  // waiting on another machine.
  virtual bool HoldsCurrent() { return true; }

  // Where the record of `role` is kept, for people reading a tool's output.
  virtual std::string Location(KeyRole role) const = 0;

  // Makes the records `ring`: each role's key written, a role without one
  // deleted (the previous record first, the current one last). For moving
  // keys between backends; a rotation uses the steps below.
  Result<void> Put(const KeyRing& ring);

  // The staged and the previous key, each when there is one. The error's
  // text names the record and what failed.
  virtual Result<std::optional<protocol::SigningKey>> Staged() const { return Read(KeyRole::kNext); }
  virtual Result<std::optional<protocol::SigningKey>> Previous() const { return Read(KeyRole::kPrevious); }

  // All three records, nothing made; kMissing when there is no current key.
  virtual Result<KeyRing> Load() const;

  // Makes a new key and stores it as the staged next key. kRefused while a
  // key is staged already or a previous key is still kept.
  virtual Result<protocol::SigningKey> Stage();

  // Makes the staged key current and keeps the current one as previous;
  // returns the new ring. kMissing when nothing is staged; kRefused while a
  // previous key other than the current one is kept.
  virtual Result<KeyRing> Activate();

  // Deletes the previous key and returns it; kMissing when there is none.
  virtual Result<protocol::SigningKey> Retire();

 protected:
  // The record of `role` as stored, when there is one.
  virtual Result<std::optional<protocol::SigningKey>> Read(KeyRole role) const = 0;
  // Replaces the record of `role` (kWriteFailed).
  virtual Result<void> Write(KeyRole role, const protocol::SigningKey& key) = 0;
  // Deletes the record of `role`; none there is no error (kWriteFailed).
  virtual Result<void> Delete(KeyRole role) = 0;

 private:
  const KeyUse use_;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_SIGNING_KEYS_H_
