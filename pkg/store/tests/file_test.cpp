/*
 * Exercises the functions that turn records into JSON and put them on disk: Save and ReadFile for
 * whole files, Marshal and Unmarshal for their text. Each test works in a fresh directory and
 * checks three things where they apply: the returned result, the exact lines printed, and what is
 * left on disk. The last test runs a writer thread against a reader to check that a replace is
 * never seen half done.
 */
#include "pkg/store/record_file.h"

#include "pkg/store/records.h"
#include "pkg/base/tests/capture.h"
#include "pkg/store/tests/record_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace store {
namespace {

class RecordStore : public RecordFiles {};

TEST_F(RecordStore, SaveOverExistingPrintsAndResetsMode) {
  const std::string path = dir_ + "/k.json";
  // The old file is given a wider mode than the 0600 checked at the end, so that mode can only
  // come from Save.
  Write(path, "old");
  ::chmod(path.c_str(), 0644);
  base::StdoutCapture out;
  ASSERT_TRUE(Save(KeyID{"AAEC", "dev", 5, "pem"}, path));
  EXPECT_EQ(out.Take(), "Removing file\n");
  EXPECT_EQ(Contents(path), R"({"KeyID":"AAEC","Device":"dev","CreationTime":5,"PEM":"pem"})");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(RecordStore, SaveDoesNotCreateMissingLevelsAbove) {
  // Two levels are missing here, a and a/b, and the check at the end shows that not even the upper
  // one was made.
  const std::string path = dir_ + "/a/b/x.json";
  base::StdoutCapture out;
  auto saved = Save(Nonce{}, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "open " + path + ": no such file or directory");
  // The failure is reported twice: returned to the caller and printed as a line with the same
  // text.
  EXPECT_EQ(out.Take(), saved.error() + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
}

// A nonce record is created in place; what is already under its name (a
// record saved before, a planted link) is replaced, never written through.
TEST_F(RecordStore, NonceRecordIsCreatedOrReplacesWhatIsThere) {
  const Nonce record{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", 300, "", ""};
  const std::string outside = dir_ + "/outside";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* printed;
  };
  // Each case prepares what stands at the path before Save runs. The printed line depends on
  // whether a status query finds something there, so the dangling link counts as absent even
  // though its name is taken.
  const Case cases[] = {
      {"new", [](const std::string&) {}, ""},
      {"saved before", [&](const std::string& path) { Write(path, "old"); }, "Removing file\n"},
      {"planted link",
       [&](const std::string& path) {
         Write(outside, "keep");
         std::filesystem::create_symlink(outside, path);
       },
       "Removing file\n"},
      {"dangling link", [&](const std::string& path) { std::filesystem::create_symlink(dir_ + "/nowhere", path); },
       ""},  // the status query follows the link and finds nothing
  };
  for (const Case& c : cases) {
    // The case's index in the array names its directory (nonce-0, nonce-1 and so on), so the entry
    // count below sees nothing from the other cases.
    const std::string dir = dir_ + "/nonce-" + std::to_string(&c - cases);
    const std::string path = dir + "/n.json";
    std::filesystem::create_directory(dir);
    c.plant(path);
    base::StdoutCapture out;
    ASSERT_TRUE(Save(record, path)) << c.name;
    EXPECT_EQ(out.Take(), c.printed) << c.name;
    // A regular file must now stand where the link was; had the link been followed, it would still
    // be here and its target changed.
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.name;
    EXPECT_EQ(Contents(path), Marshal(record)) << c.name;
    EXPECT_EQ(Mode(path), 0600u) << c.name;
    // One entry means that the record is there and no temporary file was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << c.name;
  }
  // The targets of both links are checked after the loop: the existing one keeps its bytes, and
  // the missing one was not created through the link.
  EXPECT_EQ(Contents(outside), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
}

TEST_F(RecordStore, DeviceRecordRoundTripsWithEscaping) {
  const Device device{"dev-1", "pssodevice", "-----BEGIN PUBLIC KEY-----\nAB+/\n-----END PUBLIC KEY-----\n",
                      "<enc>&", "a2V5", -7, "https://op.test", "alice"};
  const std::string json = Marshal(device);
  EXPECT_EQ(json,
            R"({"Device":"dev-1","Category":"pssodevice","SigningKey":"-----BEGIN PUBLIC KEY-----\nAB+/\n)"
            R"(-----END PUBLIC KEY-----\n","EncryptionKey":"\u003cenc\u003e\u0026","KeyExchangeKey":"a2V5",)"
            R"("CreationTime":-7,"Issuer":"https://op.test","Subject":"alice"})");
  const std::string path = dir_ + "/dev-1.json";
  ASSERT_TRUE(Save(device, path));
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes);
  Device back;
  ASSERT_TRUE(Unmarshal(*bytes, back));
  EXPECT_EQ(back, device);

  // A record from before devices had owners has none.
  Device legacy;
  ASSERT_TRUE(Unmarshal(R"({"Device":"dev-1","Category":"pssodevice","CreationTime":3})", legacy));
  EXPECT_EQ(legacy, (Device{"dev-1", "pssodevice", "", "", "", 3}));
}

// Field names match whatever their case, an unknown field is skipped whatever its value, and a
// field that is absent leaves its zero value, as CreationTime does here.
TEST_F(RecordStore, DecodingMatchesKeysLoosely) {
  KeyID key;
  ASSERT_TRUE(Unmarshal(R"({"keyid":"AAEC","DEVICE":"d","extra":[1],"PEM":"p"})", key));
  EXPECT_EQ(key.KeyID, "AAEC");
  EXPECT_EQ(key.Device, "d");
  EXPECT_EQ(key.CreationTime, 0);
  EXPECT_EQ(key.PEM, "p");
  // Leniency ends at types: a number written as a string is refused, and so is a document that is
  // valid JSON but not an object.
  EXPECT_FALSE(Unmarshal(R"({"CreationTime":"5"})", key));
  EXPECT_FALSE(Unmarshal("null", key));
}

TEST_F(RecordStore, ReadFileFailures) {
  {
    // A missing file is told to the caller only, with nothing printed, unlike the unreadable sizes
    // below, which are printed as well.
    base::StdoutCapture out;
    auto missing = ReadFile(dir_ + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "error opening file in ReadFile");
    EXPECT_EQ(out.Take(), "");
  }
  Write(dir_ + "/empty.json", "");
  // One byte over the cap is enough to be refused. An empty file fails in the same way, so a
  // caller can't take it for an empty record.
  Write(dir_ + "/huge.json", std::string(kMaxRecordSize + 1, 'x'));
  for (const char* name : {"/empty.json", "/huge.json"}) {
    base::StdoutCapture out;
    auto read = ReadFile(dir_ + name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), "error reading file");
    EXPECT_EQ(out.Take(), "error reading file\n");
  }
}

// A record longer than one small read comes back whole, up to the size cap,
// and Save refuses what could not be read back, keeping the old record.
TEST_F(RecordStore, LongRecordsAndTheSizeCap) {
  const std::string path = dir_ + "/long.json";
  const Device long_device{"d", "pssodevice", std::string(3000, 'k'), "e", "x", 1};
  ASSERT_TRUE(Save(long_device, path));
  Device back;
  ASSERT_TRUE(Unmarshal(*ReadFile(path), back));
  EXPECT_EQ(back.SigningKey, long_device.SigningKey);

  base::StdoutCapture out;
  // The key alone fills the cap, so the JSON around it takes the record over. The "Removing file"
  // line is printed before the size is refused, which is why it appears although the old record
  // stays.
  auto refused = Save(Device{"d", "", std::string(kMaxRecordSize, 'k'), "", "", 0}, path);
  EXPECT_FALSE(refused);
  EXPECT_EQ(out.Take(), "Removing file\nerror marshalledData\n");
  EXPECT_EQ(Contents(path), Marshal(long_device));
}

TEST_F(RecordStore, ReaderSeesOldOrNewRecordDuringReplace) {
  const std::string path = dir_ + "/dev.json";
  // The two records differ in letter and in length (900 against 1800), so a read that mixed them
  // would fail to decode or match neither key.
  const Device a{"dev", "pssodevice", std::string(900, 'a'), "a", "a", 1};
  const Device b{"dev", "pssodevice", std::string(1800, 'b'), "b", "b", 2};
  ASSERT_TRUE(Save(a, path));

  base::StdoutCapture quiet;  // "Removing file" on every replace
  // Saves begun and ended: a read that ends after a save began and starts
  // before it ended overlapped that save.
  std::atomic<int> begun{0}, ended{0};
  std::atomic<bool> done{false};
  // A plain int is enough: the writer alone changes it, and the test reads it only after the join.
  int failed_saves = 0;
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      ++begun;
      // The file starts as a and the first pass (i = 0) writes b, so every successful save changes
      // the content.
      if (!Save(i % 2 ? a : b, path)) ++failed_saves;
      ++ended;
    }
    done = true;  // also after failed saves, so that the reader stops
  });
  int reads = 0, failures = 0, overlapped = 0;
  while (!done) {
    // This has to be sampled before the read. With ended at 5 here and begun at 6 after the read,
    // the sixth save had started but was not yet counted as finished when the read began, or it
    // started during the read.
    const int ended_before = ended;
    auto bytes = ReadFile(path);
    if (begun > ended_before) ++overlapped;
    Device seen;
    if (!bytes || !Unmarshal(*bytes, seen) || (seen.SigningKey != a.SigningKey && seen.SigningKey != b.SigningKey)) {
      ++failures;
    }
    ++reads;
  }
  writer.join();
  quiet.Take();
  EXPECT_EQ(failed_saves, 0);
  // Without this check the test could pass with no read at all, or with none that met a replace,
  // and prove nothing.
  EXPECT_GT(overlapped, 0) << "no read overlapped a replace in " << reads << " reads";
  EXPECT_EQ(failures, 0);
  // No temporary files are left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
}  // namespace store
