#include "pkg/store/record_cache.h"

#include "pkg/base/tests/capture.h"
#include "pkg/store/tests/record_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace store {
namespace {

using std::chrono::seconds;

class KeptRecords : public RecordFiles {
 protected:
  // A key record whose JSON is as long for every one-letter `device`.
  static std::string KeyJSON(char device) { return std::string(R"({"KeyID":"AAEC","Device":")") + device + "\"}"; }

  // The device of the record that `cache` loads from `path`, or the error.
  static std::string DeviceIn(RecordCache<KeyID>& cache, const std::string& path) {
    auto key = cache.Load(path);
    return key ? key->Device : "error: " + key.error().text;
  }
};

// A file changed within the settling time is read again on every load: an
// edit in place that keeps its size and sets its modification time back is
// seen, though its stamp could have stayed the same.
TEST_F(KeptRecords, FreshFilesAreNotKept) {
  RecordCache<KeyID> cache(8);
  const std::string path = dir_ + "/k.json";
  Write(path, KeyJSON('a'), 1700000000);
  EXPECT_EQ(DeviceIn(cache, path), "a");
  EXPECT_EQ(cache.size(), 0u);
  Write(path, KeyJSON('b'), 1700000000);
  EXPECT_EQ(DeviceIn(cache, path), "b");
}

// With no settling time, every load after the first is served from memory
// until the file changes in any way a record can change.
TEST_F(KeptRecords, KeptUntilTheFileChanges) {
  RecordCache<KeyID> cache(8, seconds(0));
  const std::string path = dir_ + "/k.json";
  Write(path, KeyJSON('a'));
  EXPECT_EQ(DeviceIn(cache, path), "a");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(DeviceIn(cache, path), "a");

  {
    base::StdoutCapture quiet;  // "Removing file"
    ASSERT_TRUE(Save(KeyID{"AAEC", "b", 0, ""}, path));  // replaced by a rename
  }
  EXPECT_EQ(DeviceIn(cache, path), "b");
  Write(path, R"({"Device":"longer"})");  // edited in place
  EXPECT_EQ(DeviceIn(cache, path), "longer");
  Write(path, "{");
  EXPECT_EQ(cache.Load(path).error().kind, Error::kMalformed);
  EXPECT_EQ(cache.size(), 0u);

  Write(path, KeyJSON('c'));
  EXPECT_EQ(DeviceIn(cache, path), "c");
  std::filesystem::remove(path);
  EXPECT_EQ(DeviceIn(cache, path), "error: error opening file in ReadFile");
  EXPECT_EQ(cache.Load(path).error().kind, Error::kMissing);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(KeptRecords, HoldsNoMoreThanItsCapacity) {
  for (const std::size_t capacity : {0u, 2u}) {
    RecordCache<KeyID> cache(capacity, seconds(0));
    for (char device : {'a', 'b', 'c', 'a'}) {
      const std::string path = dir_ + "/" + device + ".json";
      Write(path, KeyJSON(device));
      EXPECT_EQ(DeviceIn(cache, path), std::string(1, device));
      EXPECT_LE(cache.size(), capacity);
    }
  }
}

}  // namespace
}  // namespace store
