#include "pkg/store/file_signing_keys.h"

#include "pkg/base/tests/capture.h"
#include "pkg/store/memory_signing_keys.h"
#include "pkg/store/record_file.h"
#include "pkg/store/tests/record_files.h"
#include "protocol/base64.h"
#include "protocol/key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace store {
namespace {

class SigningKeyFiles : public RecordFiles {
 protected:
  void SetUp() override {
    RecordFiles::SetUp();
    path_ = dir_ + "/jwks.json";
  }
  std::string path_;
};

TEST_F(SigningKeyFiles, CurrentCreatesOnceThenReadsAndRefusesBadFiles) {
  FileSigningKeys keys(path_);
  const std::string& path = path_;
  base::StdoutCapture first_out;
  auto created = keys.Current();
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(first_out.Take(), "No flat file JWKS stored, creating one\n");
  std::ifstream in(path);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored.starts_with(R"({"PK":"jwks","Category":"currentKey","KID":")")) << stored;
  EXPECT_NE(stored.find(R"(","X":")"), std::string::npos);
  EXPECT_LT(stored.find(R"(","Y":")"), stored.find(R"(","D":")"));
  EXPECT_LT(stored.find(R"(","D":")"), stored.find(R"(","Pem":"-----BEGIN EC PRIVATE KEY-----\n)"));

  auto key = created->PrivateKey();
  ASSERT_TRUE(key) << key.error();
  auto point = protocol::P256PublicPoint(*key);
  ASSERT_TRUE(point);
  EXPECT_EQ(created->X, protocol::Base64URL(point->substr(1, 32)));
  EXPECT_EQ(created->Y, protocol::Base64URL(point->substr(33, 32)));

  base::StdoutCapture second_out;
  auto loaded = keys.Current();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(second_out.Take(), "jwks file exists. reading\n");
  EXPECT_EQ(std::tie(loaded->PK, loaded->Category, loaded->KID, loaded->X, loaded->Y, loaded->D, loaded->Pem),
            std::tie(created->PK, created->Category, created->KID, created->X, created->Y, created->D,
                     created->Pem));

  struct Case { std::string content; std::string error; std::string printed; };
  const Case cases[] = {
      {"{not json", "error Unmarshal file", "jwks file exists. reading\n"},
      {"null", "error Unmarshal file", "jwks file exists. reading\n"},
      {R"({"KID":7})", "error Unmarshal file", "jwks file exists. reading\n"},
      {"", "error reading file", "jwks file exists. reading\nerror reading file\nerror reading file\n"},
  };
  for (const Case& c : cases) {
    Write(path, c.content);
    base::StdoutCapture out;
    auto result = keys.Current();
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().text, c.error) << c.content;
    EXPECT_EQ(out.Take(), c.printed) << c.content;
  }

  // Missing keys decode to empty fields.
  Write(path, R"({"pk":"jwks"})");
  base::StdoutCapture out;
  auto partial = keys.Current();
  out.Take();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->PK, "jwks");
  EXPECT_EQ(partial->KID, "");
}

// The whole rotation through the server is tested end to end; here are the
// states only a cut-short activation leaves behind.
TEST_F(SigningKeyFiles, StepsRefuseOutOfOrderAndACutShortActivationFinishes) {
  FileSigningKeys keys(path_);
  base::StdoutCapture quiet;

  EXPECT_EQ(keys.Load().error().kind, Error::kMissing);
  EXPECT_EQ(keys.Stage().error().kind, Error::kMissing);
  auto a = keys.Current();
  ASSERT_TRUE(a);
  EXPECT_EQ(keys.Activate().error().kind, Error::kMissing);
  EXPECT_EQ(keys.Retire().error().kind, Error::kMissing);

  auto b = keys.Stage();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Category, "nextKey");
  EXPECT_EQ(keys.Stage().error().kind, Error::kRefused);

  // Cut short after the previous record was written: the signing key is
  // still a, and running the activation again finishes it.
  protocol::SigningKey kept = *a;
  kept.Category = "previousKey";
  ASSERT_TRUE(Save(kept, path_ + ".previous"));
  auto ring = keys.Activate();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, b->KID);
  EXPECT_EQ(ring->previous->KID, a->KID);
  EXPECT_FALSE(ring->next);
  auto stored = keys.Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->current.KID, b->KID);
  EXPECT_EQ(stored->current.Category, "currentKey");
  EXPECT_EQ(stored->current.Pem, b->Pem);
  EXPECT_EQ(stored->previous->Category, "previousKey");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".next"));

  // A previous key still kept refuses the next rotation.
  EXPECT_EQ(keys.Stage().error().kind, Error::kRefused);
  ASSERT_TRUE(keys.Retire());
  auto c = keys.Stage();
  ASSERT_TRUE(c);

  // Cut short after the key record was replaced: only the staged record is
  // left to delete, and the previous key stays b.
  ASSERT_TRUE(Save(*c, path_));
  protocol::SigningKey previous = *b;
  ASSERT_TRUE(Save(previous, path_ + ".previous"));
  ring = keys.Activate();
  ASSERT_TRUE(ring) << ring.error().text;
  EXPECT_EQ(ring->current.KID, c->KID);
  EXPECT_EQ(ring->previous->KID, b->KID);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".next"));

  // A staged key while another previous key is kept: refused, nothing moves.
  ASSERT_TRUE(Save(*a, path_ + ".next"));
  EXPECT_EQ(keys.Activate().error().kind, Error::kRefused);
  EXPECT_EQ(keys.Load()->current.KID, c->KID);

  // A damaged record is a storage error that names its file.
  std::filesystem::resize_file(path_ + ".previous", 0);
  auto damaged = keys.Load();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, Error::kUnreadable);
  EXPECT_EQ(damaged.error().text, path_ + ".previous" + ": error reading file");
}

// An encryption key ring keeps its records at a path of its own, names its
// keys as a Mac does (the standard Base64 of SHA-256 of the point), prints
// its own line when it makes its key and none when it reads it.
TEST_F(SigningKeyFiles, EncryptionKeysAreARingOfTheirOwn) {
  FileSigningKeys signing(path_);
  FileSigningKeys encryption(dir_ + "/encryption_key.json", KeyUse::kEncryption);
  Result<protocol::SigningKey> made;
  {
    base::StdoutCapture out;
    made = encryption.Current();
    EXPECT_EQ(out.Take(), "No encryption key stored, creating one\n");
  }
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->PK, "encryption");
  EXPECT_EQ(made->KID, *protocol::DeviceKeyID(*made->PrivateKey()));
  {
    base::StdoutCapture out;
    EXPECT_EQ(encryption.Current()->KID, made->KID);
    EXPECT_EQ(out.Take(), "");
  }
  auto staged = encryption.Stage();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->KID, *protocol::DeviceKeyID(*staged->PrivateKey()));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/encryption_key.json.next"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(signing.Load().error().kind, Error::kMissing);
}

// The rotation's rules hold over any records, memory's too.
TEST(MemorySigningKeys, RotatesThroughTheThreeRoles) {
  MemorySigningKeys keys;
  EXPECT_EQ(keys.Load().error().kind, Error::kMissing);
  auto a = keys.Current();
  ASSERT_TRUE(a);
  EXPECT_EQ(keys.Current()->KID, a->KID);
  auto b = keys.Stage();
  ASSERT_TRUE(b);
  EXPECT_EQ(keys.Stage().error().kind, Error::kRefused);
  auto ring = keys.Activate();
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->current.KID, b->KID);
  EXPECT_EQ(ring->current.Category, "currentKey");
  EXPECT_EQ(ring->previous->KID, a->KID);
  EXPECT_EQ(ring->previous->Category, "previousKey");
  EXPECT_EQ(keys.Current()->KID, b->KID);
  EXPECT_EQ(keys.Stage().error().kind, Error::kRefused);
  EXPECT_EQ(keys.Retire()->KID, a->KID);
  EXPECT_EQ(keys.Retire().error().kind, Error::kMissing);
  EXPECT_FALSE(keys.Load()->previous);
}

}  // namespace
}  // namespace store
