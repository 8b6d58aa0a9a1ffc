/*
 * Moves a service key through its roles: Stage makes the next key, Activate turns the current key
 * into the previous one and the next into the current, and Retire deletes the previous. Each
 * operation reads the stored records first and stops at the first error. Activate orders its
 * writes so that a run cut short can simply be repeated.
 */
#include "pkg/store/signing_keys.h"

namespace store {
namespace {

// The Category each role's record carries.
const char* CategoryOf(KeyRole role) {
  // kCurrent leaves the switch for the final return, which also gives a value outside the enum a
  // Category.
  switch (role) {
    case KeyRole::kNext: return "nextKey";
    case KeyRole::kPrevious: return "previousKey";
    case KeyRole::kCurrent: break;
  }
  return "currentKey";
}

// Works on its own copy and changes only Category; KID stays the same, which Activate relies on
// when it compares keys.
protocol::SigningKey As(KeyRole role, protocol::SigningKey key) {
  key.Category = CategoryOf(role);
  return key;
}

std::unexpected<Error> StillKept(const protocol::SigningKey& previous) {
  return std::unexpected(Error{Error::kRefused, "the previous key " + previous.KID + " is still kept; retire it first"});
}

}  // namespace

Result<protocol::SigningKey> MakeKey(KeyUse use) {
  auto made = use == KeyUse::kEncryption ? protocol::CreateEncryptionKey() : protocol::CreateSigningKey();
  if (!made) return std::unexpected(Error{Error::kWriteFailed, "making a key: " + made.error()});
  return *std::move(made);
}

const char* MakingLine(KeyUse use) {
  return use == KeyUse::kEncryption ? "No encryption key stored, creating one" : "No flat file JWKS stored, creating one";
}

// Null for an encryption key, so a caller must test the result before printing it.
const char* ReadingLine(KeyUse use) { return use == KeyUse::kEncryption ? nullptr : "jwks file exists. reading"; }

// Makes the stored records match `ring`: a role without a key has its record deleted. The current
// record is written last, so a failure on another role leaves it untouched.
Result<void> SigningKeys::Put(const KeyRing& ring) {
  const std::pair<KeyRole, const std::optional<protocol::SigningKey>*> others[] = {
      {KeyRole::kPrevious, &ring.previous}, {KeyRole::kNext, &ring.next}};
  for (const auto& [role, key] : others) {
    auto done = *key ? Write(role, As(role, **key)) : Delete(role);
    if (!done) return done;
  }
  return Write(KeyRole::kCurrent, As(KeyRole::kCurrent, ring.current));
}

Result<KeyRing> SigningKeys::Load() const {
  auto current = Read(KeyRole::kCurrent);
  if (!current) return std::unexpected(current.error());
  // Two levels: the outer result holds a read error, the inner optional is empty when there is no
  // record.
  if (!*current) {
    return std::unexpected(Error{Error::kMissing, "no service key record at " + Location(KeyRole::kCurrent) +
                                                      "; the server makes it when it first starts"});
  }
  auto next = Staged();
  if (!next) return std::unexpected(next.error());
  auto previous = Previous();
  if (!previous) return std::unexpected(previous.error());
  return KeyRing{std::move(**current), std::move(*next), std::move(*previous)};
}

Result<protocol::SigningKey> SigningKeys::Stage() {
  auto ring = Load();
  if (!ring) return std::unexpected(ring.error());
  if (ring->next) {
    return std::unexpected(Error{Error::kRefused, "the key " + ring->next->KID + " is staged already; activate it first"});
  }
  // Activation needs the previous role for today's current key, so nothing is staged while that
  // role is taken.
  if (ring->previous) return StillKept(*ring->previous);
  auto made = MakeKey(use_);
  if (!made) return std::unexpected(made.error());
  const protocol::SigningKey staged = As(KeyRole::kNext, *std::move(made));
  if (auto stored = Write(KeyRole::kNext, staged); !stored) return std::unexpected(stored.error());
  return staged;
}

Result<KeyRing> SigningKeys::Activate() {
  auto ring = Load();
  if (!ring) return std::unexpected(ring.error());
  if (!ring->next) return std::unexpected(Error{Error::kMissing, "no key is staged"});
  // Done already but for deleting the staged record: the activation was cut
  // short after the current record was replaced.
  const bool replaced = ring->current.KID == ring->next->KID;
  // A kept previous key is no obstacle when an earlier run wrote it. With current A and next B, a
  // run stopped after the first write leaves previous A, current A, next B: the KIDs match and
  // both writes are repeated. Stopped after the second, it leaves previous A, current B, next B:
  // `replaced` holds and only the deletion remains.
  if (ring->previous && ring->previous->KID != ring->current.KID && !replaced) return StillKept(*ring->previous);
  if (!replaced) {
    // The previous record first: the key that signs now is never lost.
    ring->previous = As(KeyRole::kPrevious, std::move(ring->current));
    if (auto kept = Write(KeyRole::kPrevious, *ring->previous); !kept) return std::unexpected(kept.error());
    ring->current = As(KeyRole::kCurrent, std::move(*ring->next));
    if (auto moved = Write(KeyRole::kCurrent, ring->current); !moved) return std::unexpected(moved.error());
  }
  // Deleted last: before the current record is written, the staged record is the only stored copy
  // of the new key.
  if (auto deleted = Delete(KeyRole::kNext); !deleted) return std::unexpected(deleted.error());
  ring->next.reset();
  return *ring;
}

Result<protocol::SigningKey> SigningKeys::Retire() {
  auto previous = Previous();
  if (!previous) return std::unexpected(previous.error());
  if (!*previous) return std::unexpected(Error{Error::kMissing, "no previous key is kept"});
  if (auto deleted = Delete(KeyRole::kPrevious); !deleted) return std::unexpected(deleted.error());
  // Read before the deletion, so the caller can still name the key that was removed.
  return **previous;
}

}  // namespace store
