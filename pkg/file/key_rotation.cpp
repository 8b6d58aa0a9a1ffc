/*
 * Rotates the service signing key through three record files: current, next and previous. Staging
 * makes the next key, activation moves current to previous and next to current, and retiring
 * deletes the previous one, which must happen before another key can be staged. State lives only
 * in the files, and staging and activation begin by loading all three, so an activation that was
 * cut short can be recognised from the key ids and finished by calling it again.
 */
#include "pkg/file/key_rotation.h"

#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/records.h"

namespace file {
namespace {

constexpr char kCurrent[] = "currentKey";
constexpr char kNext[] = "nextKey";
constexpr char kPrevious[] = "previousKey";

RotationError Storage(std::string text) { return {RotationError::kStorage, std::move(text)}; }

// The record at `path`; nothing when there is no such file.
std::expected<std::optional<protocol::JWKS>, std::string> LoadIfPresent(const std::string& path) {
  auto bytes = ReadRecordFile(path);
  // A missing file is a normal state and becomes an empty optional inside a successful result;
  // other read failures and malformed records are errors that name the path.
  if (!bytes && bytes.error().kind == Error::kMissing) return std::nullopt;
  if (!bytes) return std::unexpected(path + ": " + bytes.error().text);
  protocol::JWKS record;
  if (auto read = Unmarshal(*bytes, record); !read) return std::unexpected(path + ": " + read.error());
  return record;
}

// The record is taken by value, so the category is set on the stored copy only. Callers that go on
// to return their own record must set it there as well.
std::expected<void, RotationError> SaveAs(protocol::JWKS record, const char* category, const std::string& path) {
  record.Category = category;
  if (auto saved = Save(record, path); !saved) return std::unexpected(Storage(path + ": " + saved.error()));
  return {};
}

std::expected<void, RotationError> Delete(const std::string& path) {
  if (auto removed = Remove(path); !removed) return std::unexpected(Storage(removed.error().text));
  return {};
}

}  // namespace

std::string NextJWKSPath() { return constants::JWKSFilepath + ".next"; }
std::string PreviousJWKSPath() { return constants::JWKSFilepath + ".previous"; }

std::expected<std::optional<protocol::JWKS>, std::string> LoadNextJWKS() { return LoadIfPresent(NextJWKSPath()); }

std::expected<std::optional<protocol::JWKS>, std::string> LoadPreviousJWKS() {
  return LoadIfPresent(PreviousJWKSPath());
}

std::expected<KeyRing, RotationError> LoadKeyRing() {
  auto current = LoadIfPresent(constants::JWKSFilepath);
  if (!current) return std::unexpected(Storage(current.error()));
  // The outer layer tells whether the load worked, the inner one whether a record exists. Unlike
  // GetJWKS, this never makes a missing current key.
  if (!*current) {
    return std::unexpected(RotationError{RotationError::kMissing, "no service key record at " +
                                                                      constants::JWKSFilepath +
                                                                      "; the server makes it when it first starts"});
  }
  auto next = LoadNextJWKS();
  if (!next) return std::unexpected(Storage(next.error()));
  auto previous = LoadPreviousJWKS();
  if (!previous) return std::unexpected(Storage(previous.error()));
  return KeyRing{std::move(**current), std::move(*next), std::move(*previous)};
}

std::expected<protocol::JWKS, RotationError> StageNextKey() {
  auto ring = LoadKeyRing();
  if (!ring) return std::unexpected(ring.error());
  if (ring->next) {
    return std::unexpected(RotationError{RotationError::kRefused, "the key " + ring->next->KID +
                                                                      " is staged already; activate it first"});
  }
  // Activation would need the previous file for the key that signs now, so a key still kept there
  // blocks the rotation at its first step.
  if (ring->previous) {
    return std::unexpected(RotationError{RotationError::kRefused, "the previous key " + ring->previous->KID +
                                                                      " is still kept; retire it first"});
  }
  auto made = protocol::CreateJWKS();
  if (!made) return std::unexpected(Storage("making a key: " + made.error()));
  // The key is returned only once it is stored, so a caller never learns of a key that exists
  // nowhere on disk.
  if (auto stored = SaveAs(*made, kNext, NextJWKSPath()); !stored) return std::unexpected(stored.error());
  made->Category = kNext;
  return *made;
}

std::expected<KeyRing, RotationError> ActivateNextKey() {
  auto ring = LoadKeyRing();
  if (!ring) return std::unexpected(ring.error());
  if (!ring->next) return std::unexpected(RotationError{RotationError::kMissing, "no key is staged"});
  // Done already but for deleting the staged record: the activation was cut
  // short after the key record was replaced.
  const bool replaced = ring->current.KID == ring->next->KID;
  // A previous record with the current key's id is left from an activation that stopped after its
  // first save, and may be written again. With A current and B next, a stop there leaves A, B, A,
  // and a new call repeats both saves. A stop after the second save leaves B, B, A: `replaced` is
  // true and only the staged file remains to be deleted.
  if (ring->previous && ring->previous->KID != ring->current.KID && !replaced) {
    return std::unexpected(RotationError{RotationError::kRefused, "the previous key " + ring->previous->KID +
                                                                      " is still kept; retire it first"});
  }
  if (!replaced) {
    // The previous record first: the key that signs now is never lost.
    if (auto kept = SaveAs(ring->current, kPrevious, PreviousJWKSPath()); !kept) return std::unexpected(kept.error());
    // If this save fails, the staged record is still in place, so the call can be repeated.
    if (auto moved = SaveAs(*ring->next, kCurrent, constants::JWKSFilepath); !moved) {
      return std::unexpected(moved.error());
    }
    // Brings the ring in memory into line with the files. The current key has to be moved out
    // before the next one takes its place.
    ring->previous = std::move(ring->current);
    ring->previous->Category = kPrevious;
    ring->current = std::move(*ring->next);
    ring->current.Category = kCurrent;
  }
  // Deleted last, because until then the staged record is what lets a repeated call see how far
  // the earlier one came.
  if (auto deleted = Delete(NextJWKSPath()); !deleted) return std::unexpected(deleted.error());
  ring->next.reset();
  return *ring;
}

std::expected<protocol::JWKS, RotationError> RetirePreviousKey() {
  // Loads just the one record, so a problem with the current or next file does not stop a
  // retirement. The record returned is the copy read before the file was deleted.
  auto previous = LoadPreviousJWKS();
  if (!previous) return std::unexpected(Storage(previous.error()));
  if (!*previous) return std::unexpected(RotationError{RotationError::kMissing, "no previous key is kept"});
  if (auto deleted = Delete(PreviousJWKSPath()); !deleted) return std::unexpected(deleted.error());
  return **previous;
}

}  // namespace file
