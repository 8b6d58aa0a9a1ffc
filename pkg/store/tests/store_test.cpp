#include "pkg/store/file_record_store.h"

#include "pkg/base/tests/capture.h"
#include "pkg/store/tests/record_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace store {
namespace {

namespace fs = std::filesystem;

class Records : public RecordFiles {
 protected:
  void SetUp() override {
    RecordFiles::SetUp();
    store_ = std::make_unique<FileRecordStore>(Directories{dir_ + "/devices", dir_ + "/keys", dir_ + "/nonce"}, NonceBudget{});
  }

  // A device and its two key records, as a registration writes them.
  SavedDevice Register(const std::string& device, const std::string& key1, const std::string& key2) {
    const Device record{device, "pssodevice", "sig", "enc", "kx", 1};
    const KeyID keys[] = {{key1, device, 1, "sig"}, {key2, device, 1, "sig"}};
    base::StdoutCapture quiet;
    auto saved = store_->SaveDevice(record, keys);
    EXPECT_TRUE(saved) << saved.error().text;
    return saved.value_or(SavedDevice{});
  }

  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir)) {
      for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<FileRecordStore> store_;
};

TEST_F(Records, NonceRecordNameContentAndModes) {
  const Nonce record{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", 1700000300, "", ""};
  const std::string path = dir_ + "/nonce/" + std::string(64, '0') + ".json";

  base::StdoutCapture out;
  ASSERT_TRUE(store_->PutNonce(record));
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(Contents(path),
            R"({"Nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","Category":"nonce",)"
            R"("TTL":1700000300,"Device":"","User":""})");
  EXPECT_EQ(Mode(dir_ + "/nonce"), 0750u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(dir_ + "/nonce").size(), 1u);

  for (const char* refused : {"", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "../../../../etc/passwd"}) {
    auto put = store_->PutNonce(Nonce{refused, "nonce", 0, "", ""});
    ASSERT_FALSE(put) << refused;
    EXPECT_EQ(put.error().kind, Error::kRefused) << refused;
  }
  EXPECT_EQ(Names(dir_ + "/nonce").size(), 1u);
}

// The nonce directory is cleaned lexically like every other path: "b/.."
// is dropped, not followed through the link b.
TEST_F(Records, NonceRecordPathFromAnUncleanDirectory) {
  const Nonce record{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", 300, "", ""};
  const std::string name = std::string(64, '0') + ".json";
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/elsewhere/deep");
  fs::create_directory_symlink(dir_ + "/elsewhere/deep", dir_ + "/a/b");
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/nonce/", dir_ + "/nonce/" + name},
      {dir_ + "//a/./b/../nonce2", dir_ + "/a/nonce2/" + name},
      {dir_ + "/a/b/..", dir_ + "/a/" + name},
  };
  for (const auto& [dir, path] : cases) {
    FileRecordStore store(Directories{"", "", dir}, NonceBudget{});
    ASSERT_TRUE(store.PutNonce(record)) << dir;
    EXPECT_TRUE(fs::is_regular_file(path)) << dir;
  }
  EXPECT_EQ(Names(dir_ + "/elsewhere"), std::vector<std::string>{"deep"});
}

TEST_F(Records, KeyRecordsAreNamedByTheDecodedKeyID) {
  fs::create_directory(dir_ + "/keys");
  const std::pair<const char*, const char*> names[] = {
      {"AAEC", "000102.json"},
      {"AAE=", "0001.json"},
      {"/+/+", "ffeffe.json"},  // the standard alphabet's "/" never reaches a name
  };
  for (const auto& [key_id, name] : names) {
    Write(dir_ + "/keys/" + name, R"({"KeyID":")" + std::string(key_id) + R"(","Device":"d","PEM":"p"})");
    auto key = store_->FindKey(key_id);
    ASSERT_TRUE(key) << key_id << ": " << key.error().text;
    EXPECT_EQ(key->KeyID, key_id);
  }
  for (const char* refused : {"../x", "AA_-", "AAEC\n", ""}) {
    auto key = store_->FindKey(refused);
    ASSERT_FALSE(key) << refused;
    EXPECT_EQ(key.error().kind, Error::kRefused);
    EXPECT_EQ(key.error().text, "illegal base64 data in key id");
  }
}

// What a failed load says, and prints, for each way a record can be bad.
TEST_F(Records, LoadFailuresByKind) {
  fs::create_directory(dir_ + "/devices");
  Write(dir_ + "/devices/empty.json", "");
  Write(dir_ + "/devices/garbled.json", "{\"Device\":");
  Write(dir_ + "/devices/typed.json", R"({"CreationTime":"yesterday"})");
  struct Case {
    std::string device;
    Error::Kind kind;
    std::string printed;
  } cases[] = {
      {"absent", Error::kMissing, ""},
      {"empty", Error::kUnreadable, "error reading file\n"},
      {"garbled", Error::kMalformed, ""},
      {"typed", Error::kMalformed, ""},
      {"../devices/garbled", Error::kRefused, ""},
      {"a/b", Error::kRefused, ""},
      {std::string("garbled\0x", 9), Error::kRefused, ""},
  };
  for (const Case& c : cases) {
    base::StdoutCapture out;
    auto device = store_->LoadDevice(c.device);
    ASSERT_FALSE(device) << c.device;
    EXPECT_EQ(device.error().kind, c.kind) << c.device;
    EXPECT_EQ(out.Take(), c.printed) << c.device;
  }
  EXPECT_EQ(store_->LoadDevice("absent").error().text, "error opening file in ReadFile");
  EXPECT_EQ(store_->LoadDevice("").error().kind, Error::kMissing);  // ".json", never written here
}

TEST_F(Records, SaveDeviceWritesTheDeviceThenItsKeys) {
  const SavedDevice saved = Register("DEV-1", "AAEC", "AAE=");
  EXPECT_EQ(saved.device_record, dir_ + "/devices/DEV-1.json");
  EXPECT_EQ(saved.key_records, (std::vector<std::string>{dir_ + "/keys/000102.json", dir_ + "/keys/0001.json"}));
  auto device = store_->LoadDevice("DEV-1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->EncryptionKey, "enc");
  auto key = store_->FindKey("AAE=");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Device, "DEV-1");
  EXPECT_EQ(Mode(saved.key_records[0]), 0600u);

  // Saving again replaces each record.
  base::StdoutCapture out;
  const KeyID again[] = {{"AAEC", "DEV-1", 2, "sig2"}};
  ASSERT_TRUE(store_->SaveDevice(Device{"DEV-1", "pssodevice", "sig2", "enc2", "kx", 2}, again));
  EXPECT_EQ(out.Take(), "Removing file\nRemoving file\n");
  EXPECT_EQ(store_->FindKey("AAEC")->PEM, "sig2");
}

TEST_F(Records, SaveDeviceRefusesBadNamesBeforeWritingAnything) {
  const Device device{"DEV-2", "pssodevice", "s", "e", "k", 1};
  struct Case {
    Device device;
    std::vector<KeyID> keys;
  } cases[] = {
      {Device{"../../jwks", "pssodevice", "s", "e", "k", 1}, {}},
      {Device{"a/b", "pssodevice", "s", "e", "k", 1}, {}},
      {Device{std::string("x\0y", 3), "pssodevice", "s", "e", "k", 1}, {}},
      {device, {{"AAEC", "DEV-2", 1, "s"}, {"not base64!", "DEV-2", 1, "s"}}},
      {device, {{"AAEC", "DEV-2", 1, "s"}, {"AAE=", "OTHER", 1, "s"}}},
  };
  for (const Case& c : cases) {
    auto saved = store_->SaveDevice(c.device, c.keys);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, Error::kRefused) << saved.error().text;
  }
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});
}

TEST_F(Records, DirectoriesAreJoinedAndCleaned) {
  FileRecordStore store(Directories{dir_ + "//x/../devices/", dir_ + "/./keys", ""}, NonceBudget{});
  base::StdoutCapture quiet;
  const KeyID keys[] = {{"AAEC", "d", 1, "p"}};
  auto saved = store.SaveDevice(Device{"d", "", "", "", "", 0}, keys);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_record, dir_ + "/devices/d.json");
  EXPECT_EQ(saved->key_records[0], dir_ + "/keys/000102.json");
  EXPECT_TRUE(store.FindKey("AAEC"));
  EXPECT_TRUE(store.LoadDevice("d"));
}

TEST_F(Records, ListKeysOfAndRemoveDevice) {
  EXPECT_EQ(store_->ListDevices().value(), std::vector<std::string>{});  // no directory yet
  Register("B", "AAEC", "AAED");
  Register("A", "AAEE", "AAEF");
  Write(dir_ + "/devices/.B.json.Xy12Ab", "");  // a save's temporary file
  Write(dir_ + "/devices/notes.txt", "");
  Write(dir_ + "/keys/notes.json", R"({"Device":"B"})");
  Write(dir_ + "/keys/0a0b.json", "garbage");
  EXPECT_EQ(store_->ListDevices().value(), (std::vector<std::string>{"A", "B"}));

  auto keys = store_->KeysOf("B");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].KeyID, "AAEC");
  EXPECT_EQ((*keys)[1].KeyID, "AAED");

  auto removed = store_->RemoveDevice("B");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, (std::vector<std::string>{dir_ + "/keys/000102.json", dir_ + "/keys/000103.json",
                                                dir_ + "/devices/B.json"}));
  EXPECT_EQ(store_->ListDevices().value(), std::vector<std::string>{"A"});
  EXPECT_EQ(Names(dir_ + "/keys"), (std::vector<std::string>{"000104.json", "000105.json", "0a0b.json", "notes.json"}));
  EXPECT_EQ(store_->FindKey("AAEC").error().kind, Error::kMissing);
  EXPECT_TRUE(store_->FindKey("AAEE"));

  EXPECT_EQ(store_->RemoveDevice("B").error().kind, Error::kMissing);
  EXPECT_EQ(store_->RemoveDevice("../devices/A").error().kind, Error::kRefused);
  EXPECT_TRUE(store_->LoadDevice("A"));
}

std::string NonceName(char digit) { return std::string(64, digit) + ".json"; }

std::string NonceRecord(std::int64_t ttl) {
  return R"({"Nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","Category":"nonce","TTL":)" + std::to_string(ttl) +
         R"(,"Device":"","User":""})";
}

constexpr std::int64_t kNow = 1'800'000'000;

TEST_F(Records, DeleteExpiredNoncesTouchesOnlyExpiredNonceRecords) {
  const fs::path dir = dir_ + "/nonce";
  fs::create_directories(dir);
  const std::pair<std::string, std::string> kept[] = {
      {NonceName('1'), NonceRecord(kNow)},        // expires now, not before
      {NonceName('2'), NonceRecord(kNow + 300)},  // fresh
      {NonceName('3'), "not json"},               // not a record, written just now
      {NonceName('8'), ""},                       // empty for ten minutes, not more
      {"notes.json", NonceRecord(kNow - 1)},
      {std::string(64, 'A') + ".json", NonceRecord(kNow - 1)},  // upper-case hexadecimal
      {std::string(63, '4') + ".json", NonceRecord(kNow - 1)},
      {"." + NonceName('5') + ".Xy12Ab", NonceRecord(kNow - 1)},  // a save's temporary file
  };
  const std::string expired[] = {NonceName('6'), NonceName('7'), NonceName('9'), NonceName('a')};
  for (const auto& [name, content] : kept) Write(dir / name, content, kNow);
  Write(dir / NonceName('8'), "", kNow - 600);
  Write(dir / expired[0], NonceRecord(kNow - 1), kNow);
  Write(dir / expired[1], NonceRecord(0), kNow);
  Write(dir / expired[2], "", kNow - 601);  // a crash's leftover
  Write(dir / expired[3], "{\"Nonce\":", kNow - 3600);

  EXPECT_EQ(store_->DeleteExpiredNonces(kNow), 4u);

  for (const auto& [name, content] : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const std::string& name : expired) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST_F(Records, MissingNonceDirectoryIsNoError) {
  EXPECT_EQ(store_->DeleteExpiredNonces(kNow), 0u);
  EXPECT_EQ(store_->NonceCount(), 0u);
  EXPECT_FALSE(fs::exists(dir_ + "/nonce"));
}

// The count starts from the files there, follows puts without listing the
// directory, and is exact again after a deletion pass.
TEST_F(Records, NonceCountFollowsPutsAndDeletions) {
  fs::create_directories(dir_ + "/nonce");
  Write(dir_ + "/nonce/" + NonceName('1'), NonceRecord(kNow - 1));
  Write(dir_ + "/nonce/" + NonceName('2'), NonceRecord(kNow + 1));
  Write(dir_ + "/nonce/notes.json", NonceRecord(kNow - 1));
  EXPECT_EQ(store_->NonceCount(), 2u);

  ASSERT_TRUE(store_->PutNonce(Nonce{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", kNow + 300, "", ""}));
  EXPECT_EQ(store_->NonceCount(), 3u);
  // Another process's record is not seen until the next deletion pass.
  Write(dir_ + "/nonce/" + NonceName('3'), NonceRecord(kNow + 1));
  EXPECT_EQ(store_->NonceCount(), 3u);

  EXPECT_EQ(store_->DeleteExpiredNonces(kNow), 1u);
  EXPECT_EQ(store_->NonceCount(), 3u);
  EXPECT_EQ(store_->DeleteExpiredNonces(kNow + 400), 3u);
  EXPECT_EQ(store_->NonceCount(), 0u);
}

}  // namespace
}  // namespace store
