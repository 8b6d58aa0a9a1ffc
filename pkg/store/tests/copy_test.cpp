/*
 * Runs Copy between a file-backed pair of stores (records and signing keys) and an in-memory pair,
 * in both directions. The fixture builds the file side under the test's own directory, and each
 * test makes an empty memory side, so what memory holds afterwards came from the copy or from a
 * step in that test. The last argument of Copy decides whether a target that already holds
 * something may be overwritten.
 */
#include "pkg/store/copy.h"

#include "pkg/base/tests/capture.h"
#include "pkg/store/file_record_store.h"
#include "pkg/store/file_signing_keys.h"
#include "pkg/store/memory_record_store.h"
#include "pkg/store/memory_signing_keys.h"
#include "pkg/store/tests/record_files.h"

#include <gtest/gtest.h>

namespace store {
namespace {

class CopyRecords : public RecordFiles {
 protected:
  void SetUp() override {
    RecordFiles::SetUp();
    files_.emplace(Directories{dir_ + "/devices", dir_ + "/keys", dir_ + "/nonce"}, NonceBudget{});
    file_keys_.emplace(dir_ + "/jwks.json");
  }
  std::optional<FileRecordStore> files_;
  std::optional<FileSigningKeys> file_keys_;
};

// Files to memory and back to new files: every device, key record and
// signing key arrives unchanged, the previous key included.
TEST_F(CopyRecords, MovesEveryRecordAndKeyBetweenBackends) {
  const Device a{"A", "pssodevice", "sig", "enc", "kx", 1, "https://op.test", "alice"};
  const KeyID keys[] = {{"AAEC", "A", 1, "sig"}, {"AAE=", "A", 1, "sig"}};
  ASSERT_TRUE(files_->SaveDevice(a, keys));
  ASSERT_TRUE(files_->SaveDevice({"B", "pssodevice", "sig", "enc", "kx", 2}, {}));
  ASSERT_TRUE(file_keys_->Current());
  ASSERT_TRUE(file_keys_->Stage());
  // Activating leaves a current and a previous key and nothing staged, hence the count of 2
  // signing keys below and the empty next key at the end.
  ASSERT_TRUE(file_keys_->Activate());
  const KeyRing ring = *file_keys_->Load();

  MemoryRecordStore memory;
  MemorySigningKeys memory_keys;
  auto there = Copy(*files_, *file_keys_, memory, memory_keys, false);
  ASSERT_TRUE(there) << there.error().text;
  EXPECT_EQ(there->devices, 2u);
  EXPECT_EQ(there->keys, 2u);
  EXPECT_EQ(there->signing_keys, 2u);
  EXPECT_EQ(*memory.LoadDevice("A"), a);
  EXPECT_EQ(*memory.FindKey("AAE="), keys[1]);

  FileRecordStore back(Directories{dir_ + "/back/devices", dir_ + "/back/keys", ""}, NonceBudget{});
  // Saving a record does not create missing levels above it, so this directory has to exist before
  // Copy writes, though not yet when the store is constructed.
  std::filesystem::create_directory(dir_ + "/back");
  FileSigningKeys back_keys(dir_ + "/back/jwks.json");
  ASSERT_TRUE(Copy(memory, memory_keys, back, back_keys, false));
  EXPECT_EQ(Contents(dir_ + "/back/devices/A.json"), Contents(dir_ + "/devices/A.json"));
  // The current key's record has the plain name and the previous one adds a suffix; comparing
  // bytes also catches a change in how the record is encoded.
  for (const char* suffix : {"", ".previous"}) {
    EXPECT_EQ(Contents(dir_ + "/back/jwks.json" + suffix), Contents(dir_ + "/jwks.json" + suffix)) << suffix;
  }
  const KeyRing copied = *back_keys.Load();
  EXPECT_EQ(copied.current.KID, ring.current.KID);
  EXPECT_FALSE(copied.next);
  EXPECT_EQ(copied.previous->KID, ring.previous->KID);
}

TEST_F(CopyRecords, RefusesATargetWithRecordsUnlessToldToOverwrite) {
  ASSERT_TRUE(files_->SaveDevice({"A", "pssodevice", "sig", "enc", "kx", 1}, {}));
  MemoryRecordStore memory;
  MemorySigningKeys memory_keys;
  EXPECT_EQ(Copy(*files_, *file_keys_, memory, memory_keys, false).error().kind, Error::kMissing)
      << "no signing key to copy";
  ASSERT_TRUE(file_keys_->Current());

  // Asking for the current key makes one, so a signing key alone, without any device, is enough
  // for the target to count as occupied.
  ASSERT_TRUE(memory_keys.Current());
  EXPECT_EQ(Copy(*files_, *file_keys_, memory, memory_keys, false).error().kind, Error::kRefused);
  EXPECT_EQ(memory.LoadDevice("A").error().kind, Error::kMissing) << "nothing written";
  ASSERT_TRUE(Copy(*files_, *file_keys_, memory, memory_keys, true));
  // Each side made its own key, so equal KIDs show that the target's key was replaced.
  EXPECT_EQ(memory_keys.Current()->KID, file_keys_->Current()->KID);
  EXPECT_TRUE(memory.LoadDevice("A"));
}

}  // namespace
}  // namespace store
