// lanyard-admin's device, nonce and token commands on a store of the test's own.
#include "tools/admin_devices.h"
#include "pkg/store/file_record_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

namespace admin {
namespace {

namespace json = boost::json;

// Gives each test a new temporary root and a file store whose four directories lie under it, so
// that the tests share no records and TearDown removes everything at once.
class AdminDevices : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/lanyard-admin-XXXXXX";
    // mkdtemp writes the generated name over the X's, so dir must be a writable array and not a
    // string constant.
    root_ = ::mkdtemp(dir);
    store_.emplace(store::Directories{root_ + "/devices", root_ + "/keys", root_ + "/nonce", root_ + "/refresh"}, store::NonceBudget{});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A device registered by `subject` at `issuer`; with neither, one from
  // before devices had owners.
  void Register(const std::string& device, std::int64_t created, std::vector<std::string> key_ids,
                const std::string& issuer = "", const std::string& subject = "") {
    std::vector<store::KeyID> keys;
    // Keys are dated a second after their device, so a test can tell which of the two times a
    // command prints.
    for (const std::string& id : key_ids) keys.push_back({id, device, created + 1, "PEM"});
    // The fields go in by position. The fifth is the key exchange key, whose opening characters
    // ShowKeepsTheKeyExchangeKeySecret looks for in the output.
    ASSERT_TRUE(store_->SaveDevice({device, "pssodevice", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                                    "E", "c2VjcmV0LWtleS1leGNoYW5nZS1rZXk=", created, issuer, subject},
                                   keys));
  }

  std::string root_;
  std::optional<store::FileRecordStore> store_;
};

TEST_F(AdminDevices, ListShowsEveryDeviceWithItsOwnerAndKeysAndEscapesIds) {
  Register("7E4C9A2B-0001", 1797480000, {"AAEC", "AwQF"}, "https://op.test", "alice");
  // An escape character and a space in the id and the subject check that neither can drive a
  // terminal or pass for a column break.
  Register("evil\x1b[2J id", 0, {"BgcI"}, "https://op.test", "mallory\x1b[2J x");
  Register("old", 0, {});
  Outcome listed = DevicesList(*store_, false);
  EXPECT_EQ(listed.status, kOk);
  // The first column is as wide as its widest cell plus two: the escaped id takes 17 characters,
  // so CREATED starts at offset 19. A device without an owner shows "-", one without keys an empty
  // cell.
  EXPECT_EQ(listed.out,
            "DEVICE             CREATED               OWNER                                KEY IDS\n"
            "7E4C9A2B-0001      2026-12-17T04:00:00Z  alice@https://op.test                AAEC,AwQF\n"
            "evil\\x1b[2J\\x20id  1970-01-01T00:00:00Z  mallory\\x1b[2J\\x20x@https://op.test  BgcI\n"
            "old                1970-01-01T00:00:00Z  -                                    \n");

  listed = DevicesList(*store_, true);
  // Both sides are parsed before comparing, so spacing and member order do not matter. The ids
  // here are the raw ones, escaped only as JSON requires and not as in the table.
  EXPECT_EQ(json::parse(listed.out), json::parse(R"([
      {"device":"7E4C9A2B-0001","created":1797480000,"owner":{"issuer":"https://op.test","subject":"alice"},
       "key_ids":["AAEC","AwQF"]},
      {"device":"evil\u001b[2J id","created":0,"owner":{"issuer":"https://op.test","subject":"mallory\u001b[2J x"},
       "key_ids":["BgcI"]},
      {"device":"old","created":0,"owner":null,"key_ids":[]}])"));

  // With the directories gone the list is just the headings, narrowed to their own width.
  std::filesystem::remove_all(root_);
  EXPECT_EQ(DevicesList(*store_, false).out, "DEVICE  CREATED  OWNER  KEY IDS\n");
}

TEST_F(AdminDevices, ShowNamesTheOwner) {
  Register("dev-1", 1797480000, {"AAEC"}, "https://op.test", "alice");
  Register("old", 1797480000, {"AwQF"});
  EXPECT_NE(DevicesShow(*store_, "dev-1", false).out.find("created           2026-12-17T04:00:00Z\n"
                                                          "owner issuer      https://op.test\n"
                                                          "owner subject     alice\n"),
            std::string::npos);
  EXPECT_EQ(json::parse(DevicesShow(*store_, "dev-1", true).out).at("owner"),
            json::parse(R"({"issuer":"https://op.test","subject":"alice"})"));
  EXPECT_NE(DevicesShow(*store_, "old", false).out.find("\nowner             none: the next registration of the device takes it\n"),
            std::string::npos);
  EXPECT_EQ(json::parse(DevicesShow(*store_, "old", true).out).at("owner"), nullptr);
}

TEST_F(AdminDevices, ShowKeepsTheKeyExchangeKeySecret) {
  Register("dev-1", 1797480000, {"AAEC"});
  const Outcome shown = DevicesShow(*store_, "dev-1", false);
  EXPECT_EQ(shown.status, kOk);
  // Searches for the start of the stored key, so that even a shortened print of it would fail.
  EXPECT_EQ(shown.out.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(shown.out.find("key exchange key  set\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("key id            AAEC  created 2026-12-17T04:00:01Z\n"), std::string::npos);
  const json::value document = json::parse(DevicesShow(*store_, "dev-1", true).out);
  EXPECT_EQ(document.at("key_exchange_key_set"), true);
  // Searching the whole serialized document catches the key under whatever name it might appear.
  EXPECT_EQ(json::serialize(document).find("c2VjcmV0"), std::string::npos);

}

// Every failure is one line that says what failed; an id the naming rules
// refuse is refused (4), not a usage error.
TEST_F(AdminDevices, FailuresNameTheDeviceOrSayWhyTheyAreRefused) {
  Register("dev-1", 1, {"AAEC"});
  // Each row holds a label, a command to run, and the status and error line it must give. An id
  // with "/" could point out of the devices directory, as "../keys/x" would, and is refused rather
  // than reported missing; one with an escape character is merely not found, and is escaped in the
  // message.
  const struct {
    const char* name;
    std::function<Outcome()> run;
    int status;
    const char* err;
  } cases[] = {
      {"show missing", [&] { return DevicesShow(*store_, "dev-2", false); }, kNotFound,
       "lanyard-admin: no device dev-2\n"},
      {"show missing, json", [&] { return DevicesShow(*store_, "dev-2", true); }, kNotFound,
       "lanyard-admin: no device dev-2\n"},
      {"show missing, escaped", [&] { return DevicesShow(*store_, "dev\x1b[2J", false); }, kNotFound,
       "lanyard-admin: no device dev\\x1b[2J\n"},
      {"show a/b", [&] { return DevicesShow(*store_, "../keys/x", false); }, kRefused,
       "lanyard-admin: refused: device id holds a \"/\" or a NUL\n"},
      {"revoke missing", [&] { return DevicesRevoke(*store_, "dev-2"); }, kNotFound,
       "lanyard-admin: no device dev-2\n"},
      {"revoke a/b", [&] { return DevicesRevoke(*store_, "a/b"); }, kRefused,
       "lanyard-admin: refused: device id holds a \"/\" or a NUL\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }
  EXPECT_TRUE(store_->LoadDevice("dev-1"));
}

TEST_F(AdminDevices, RevokeRemovesTheDeviceAndOnlyItsKeys) {
  Register("dev-1", 1, {"AAEC", "AwQF"});
  Register("dev-2", 2, {"BgcI"});
  const Outcome revoked = DevicesRevoke(*store_, "dev-1");
  EXPECT_EQ(revoked.status, kOk) << revoked.err;
  // A key file is named by the hex of the bytes its id encodes: "AAEC" is 00 01 02, hence
  // 000102.json. The keys are reported before the device record.
  EXPECT_EQ(revoked.out, "removed " + root_ + "/keys/000102.json\nremoved " + root_ + "/keys/030405.json\nremoved " +
                             root_ + "/devices/dev-1.json\nended 0 refresh token families\n"
                             "revoked the device dev-1: its next login is refused\n");
  EXPECT_FALSE(store_->LoadDevice("dev-1"));
  EXPECT_FALSE(store_->FindKey("AAEC"));
  EXPECT_TRUE(store_->FindKey("BgcI"));
  EXPECT_TRUE(store_->LoadDevice("dev-2"));

  EXPECT_EQ(DevicesRevoke(*store_, "dev-1").status, kNotFound);
}

TEST_F(AdminDevices, RevokeIsAuditedOnlyWhenItDeleted) {
  // Registered in the other order than the audit line lists them ("AAEC AwQF"), so that line does
  // not follow the order of registration.
  Register("dev-1", 1, {"AwQF", "AAEC"});
  Register("dev-2", 2, {"BgcI"});
  const std::string path = root_ + "/audit.log";
  auto log = audit::Log::Open(path);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(DevicesRevoke(*store_, "dev-1", log->get(), "alice").status, kOk);
  // This call and the next one fail, and neither may add a line: of three commands the log holds
  // one.
  EXPECT_EQ(DevicesRevoke(*store_, "dev-1", log->get(), "alice").status, kNotFound);
  EXPECT_EQ(DevicesRevoke(*store_, "a/b", log->get(), "alice").status, kRefused);
  std::ifstream in(path);
  std::vector<json::object> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).as_object());
  ASSERT_EQ(lines.size(), 1u);
  lines[0].erase("time");
  EXPECT_EQ(lines[0], json::parse(R"({"event":"revocation","result":"ok","user":"alice","device_id":"dev-1",
                                      "key_id":"AAEC AwQF","client":""})"));

  // A line that cannot be written fails the command; the device is revoked
  // all the same.
  auto full = audit::Log::Open("/dev/full");
  // /dev/full opens normally and refuses each write with ENOSPC, so it is the write that fails and
  // not Open.
  ASSERT_TRUE(full) << full.error();
  const Outcome unrecorded = DevicesRevoke(*store_, "dev-2", full->get(), "alice");
  EXPECT_EQ(unrecorded.status, kStorage);
  EXPECT_EQ(unrecorded.err, "lanyard-admin: audit log /dev/full: write: No space left on device\n");
  EXPECT_FALSE(store_->LoadDevice("dev-2"));
}

// A live refresh token of `user` on `device`, family `family` (one letter).
store::RefreshToken Token(char family, const std::string& user, const std::string& device) {
  // The letter fills both the 64-character digest and the 32-character family, so each is easy to
  // spot in output. The token runs 60,000 s (16 h 40 min) from its issue and the family 1,209,600
  // s (14 days).
  return {std::string(64, family), std::string(32, family), user, device, "AAEC", "client\x1b", 1797480000,
          1797540000, 1798689600, store::kRefreshLive};
}

TEST_F(AdminDevices, TokensAreListedAndEndedByUserOrWithTheirDevice) {
  Register("dev-1", 1, {"AAEC"});
  // Users and devices cross: alice has families on both devices, and dev-1 has families of both
  // users, so ending by one can be told from ending by the other.
  for (const auto& token : {Token('a', "alice", "dev-1"), Token('b', "alice", "dev-2"), Token('c', "bob", "dev-1")}) {
    ASSERT_TRUE(store_->PutRefreshToken(token));
  }
  const Outcome listed = TokensList(*store_, "alice", false);
  EXPECT_EQ(listed.out,
            "family                            device  client  issued  expires  family expires\n" +
                std::string(32, 'a') + "  dev-1  client\\x1b  2026-12-17T04:00:00Z  2026-12-17T20:40:00Z  "
                "2026-12-31T04:00:00Z\n" + std::string(32, 'b') + "  dev-2  client\\x1b  2026-12-17T04:00:00Z  "
                "2026-12-17T20:40:00Z  2026-12-31T04:00:00Z\n");
  const json::array listed_json = json::parse(TokensList(*store_, "alice", true).out).as_array();
  ASSERT_EQ(listed_json.size(), 2u);
  EXPECT_EQ(listed_json[0], json::parse(R"({"family":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","device":"dev-1",
      "client_id":"client\u001b","issued":1797480000,"expires":1797540000,"family_expires":1798689600})"));
  EXPECT_EQ(listed.out.find(std::string(64, 'a')), std::string::npos) << "never a token's digest";

  // The device's families end with it, whoever's they are.
  EXPECT_NE(DevicesRevoke(*store_, "dev-1").out.find("ended 2 refresh token families\n"), std::string::npos);
  // Families a and c were on dev-1; alice's b, on dev-2, is left.
  EXPECT_TRUE(store_->RefreshTokensOf("bob")->empty());
  EXPECT_EQ(store_->RefreshTokensOf("alice")->size(), 1u);

  const std::string path = root_ + "/audit.log";
  auto log = audit::Log::Open(path);
  ASSERT_TRUE(log) << log.error();
  // Only b is still there to end, hence 1 and the singular "family".
  EXPECT_EQ(TokensRevoke(*store_, "alice", log->get()).out, "ended 1 refresh token family of alice\n");
  EXPECT_TRUE(store_->RefreshTokensOf("alice")->empty());
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json::object recorded = json::parse(line).as_object();
  recorded.erase("time");
  EXPECT_EQ(recorded, json::parse(R"({"event":"token_revocation","result":"ok","user":"alice","device_id":"",
                                      "key_id":"","client":""})"));
}

TEST_F(AdminDevices, PurgeDeletesOnlyExpiredNonces) {
  // With its "=" each nonce is 44 characters, the Base64 length of 32 bytes. The last letter
  // carries two unused bits, which are zero in A but not in B, hence the closing A.
  const std::string live(43, 'A'), expired = std::string(42, 'B') + "A";
  ASSERT_TRUE(store_->PutNonce({live + "=", "nonce", 200, "", ""}));
  ASSERT_TRUE(store_->PutNonce({expired + "=", "nonce", 99, "", ""}));
  // Against a time of 100, the expiry 99 is past and 200 is not. The second purge finds nothing
  // left to remove.
  EXPECT_EQ(NoncesPurge(*store_, 100).out, "removed 1 expired nonce record\n");
  EXPECT_EQ(NoncesPurge(*store_, 100).out, "removed 0 expired nonce records\n");
  EXPECT_EQ(store_->NonceCount(), 1u);
}

}  // namespace
}  // namespace admin
