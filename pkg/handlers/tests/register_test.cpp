// The second phase of a registration with random sources of the test's own,
// on record files in a directory of the build's (LANYARD_REGISTER_TEST_DIR).
#include "pkg/base/tests/capture.h"
#include "pkg/handlers/register.h"
#include "pkg/store/file_record_store.h"
#include "protocol/base64.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace handlers {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

const std::string kDevices = LANYARD_REGISTER_TEST_DIR "/devices";
const std::string kKeys = LANYARD_REGISTER_TEST_DIR "/keys";

// An account is the pair of issuer and subject: the third one shares its subject with the first
// and must still count as somebody else.
const oidc::IDToken kAlice{"https://op.test", "alice", ""};
const oidc::IDToken kBob{"https://op.test", "bob", ""};
const oidc::IDToken kAliceElsewhere{"https://other-op.test", "alice", ""};

// A predictable random source: n bytes of value 1, so a test can work out the stored key exchange
// key beforehand.
std::expected<std::string, std::string> Ones(std::size_t n) { return std::string(n, '\x01'); }

// The registration a Mac sends for `identity` under the id `device`.
PSSORegistration RegistrationOf(const device::Identity& identity, const std::string& device) {
  // The keys and key ids come from `identity`, but its own device id is not used, so one Mac's
  // keys can be registered under whatever id a test needs.
  return {device, *device::PublicKeyPEM(identity.signing), *device::PublicKeyPEM(identity.encryption),
          identity.signing_key_id, identity.encryption_key_id};
}

std::size_t Entries(const std::string& dir) {
  // Iterating over a directory that does not exist would throw; it counts as empty instead.
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Every record file of the device and key directories with its content.
std::map<std::string, std::string> Records() {
  // Keyed by path with the content as value, so comparing two of these maps shows a file added,
  // removed or rewritten.
  std::map<std::string, std::string> records;
  for (const std::string& dir : {kDevices, kKeys}) {
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") records[entry.path()] = testing_support::ReadText(entry.path());
    }
  }
  return records;
}

json::object DeviceRecord(const std::string& device) {
  return json::parse(testing_support::ReadText(kDevices + "/" + device + ".json")).as_object();
}

json::object KeyRecord(const std::string& key_id) {
  // A key record's file is named by the hex of the decoded key id, as standard Base64 may contain
  // a slash. The id AAEC decodes to the bytes 0, 1, 2 and so gives 000102.json.
  return json::parse(testing_support::ReadText(kKeys + "/" + protocol::Hex(*protocol::DecodeBase64Std(key_id)) +
                                               ".json"))
      .as_object();
}

std::string Text(const json::object& record, std::string_view member) {
  // A member that is missing or is not a string throws here, so it can't pass for an empty text.
  return std::string(record.at(member).as_string());
}

// Empty device and key directories for one test or case.
struct Scratch {
  // Members are built in the order declared and destroyed in reverse, so both directories are
  // prepared before the store is made on them and outlive it. Keep the store last.
  testing_support::ScratchDir devices{kDevices}, keys{kKeys};
  store::FileRecordStore records{store::Directories{kDevices, kKeys, ""}, store::NonceBudget{}};
  bool usable() const { return devices.refusal().empty() && keys.refusal().empty(); }
};

TEST(SaveRegistration, TheKeyExchangeKeyComesFromTheRandomSource) {
  auto identity = device::NewIdentity();
  ASSERT_TRUE(identity);
  struct Case {
    const char* what;
    RandomSource random;
    http::status status;
    std::string body;
    std::string_view result;
    std::string log;           // after "Storing device: dev-1"
    // A registration that succeeds adds three files: the device record and one key record for each
    // of its two key ids.
    std::size_t files;         // in the device and key directories, marks left out
  } cases[] = {
      {"failing source", [](std::size_t) -> std::expected<std::string, std::string> {
         return std::unexpected(std::string("random source failed"));
       },
       http::status::internal_server_error, "Internal Server Error\n", "error", "random source failed\n", 0},
      {"working source", Ones, http::status::ok, "", "ok", "Saving signing and encryption keys\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    ASSERT_TRUE(scratch.usable());
    // Counted before the registration and subtracted afterwards, so that only the files it adds
    // are compared.
    const std::size_t marks = Entries(kDevices) + Entries(kKeys);

    httpd::ResponseWriter w;
    base::StdoutCapture out;
    const std::string_view result = SaveRegistration(w, scratch.records, RegistrationOf(*identity, "dev-1"), kAlice, c.random);
    EXPECT_EQ(out.Take(), "Storing device: dev-1\n" + c.log);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.status(), c.status);
    // For the failing source the log above carries the cause, while the client gets only the
    // general status text.
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(Entries(kDevices) + Entries(kKeys) - marks, c.files);
    if (c.files > 0) {
      const json::object device = DeviceRecord("dev-1");
      // The key exchange key is 32 bytes taken from the random source, stored as standard Base64.
      EXPECT_EQ(std::string(device.at("KeyExchangeKey").as_string()), protocol::Base64Std(std::string(32, '\x01')));
      EXPECT_EQ(device.at("Issuer"), "https://op.test");
      EXPECT_EQ(device.at("Subject"), "alice");
    }
  }
}

// A device registered again: its record is replaced first, then its keys,
// each replacement logged where it happens.
TEST(SaveRegistration, ReplacingADeviceLogsEachRecordInTheOrderWritten) {
  auto identity = device::NewIdentity();
  ASSERT_TRUE(identity);
  // Shared by both rounds, unlike in the test above: the second round has to find the records of
  // the first.
  Scratch scratch;
  ASSERT_TRUE(scratch.usable());
  const PSSORegistration registration = RegistrationOf(*identity, "dev-1");
  // The same registration maps to the same three files. The second round therefore logs one
  // removal for the device record, before the keys are announced, and two for the key records
  // after it.
  const struct {
    const char* what;
    std::string log;
  } rounds[] = {
      {"first", "Storing device: dev-1\nSaving signing and encryption keys\n"},
      {"again", "Storing device: dev-1\nRemoving file\nSaving signing and encryption keys\nRemoving file\nRemoving file\n"},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    httpd::ResponseWriter w;
    base::StdoutCapture out;
    EXPECT_EQ(SaveRegistration(w, scratch.records, registration, kAlice, Ones), "ok");
    EXPECT_EQ(out.Take(), round.log);
  }
}

// Keys that are no P-256 public keys of their key ids are refused with 400
// before anything else; records of another account (another subject, or
// the same subject at another issuer) with 403. Either way nothing is
// written and one line says why. Records of the same account, records
// without an owner and key records left without a device are replaced.
TEST(SaveRegistration, RefusesBadKeysAndOtherAccountsRecords) {
  // `reset` supplies the new keys with which Alice registers device A a second time.
  auto alices_mac = device::NewIdentity(), bobs_mac = device::NewIdentity(), reset = device::NewIdentity();
  ASSERT_TRUE(alices_mac && bobs_mac && reset);
  const PSSORegistration alice_a = RegistrationOf(*alices_mac, "A");
  const PSSORegistration bob_b = RegistrationOf(*bobs_mac, "B");
  // A well-formed public key on another curve: it parses, so it is the curve that has to get it
  // refused.
  const protocol::Key p384(EVP_EC_gen("P-384"));
  const std::string p384_pem = *device::PublicKeyPEM(p384);

  // Filled anew for each case. The lambdas below hold a reference to it and look inside only when
  // the loop calls them, after it has been filled.
  std::optional<Scratch> scratch;
  // Records written before devices had owners: device A, its keys naming it.
  const auto legacy_a = [&] { ASSERT_TRUE(device::Register(*alices_mac, kDevices, kKeys)); };
  const auto registered_a = [&](const oidc::IDToken& owner) {
    // The registration is returned as a callable rather than run while the table is built. `owner`
    // is copied, since the callable outlives this call.
    return [&, owner] {
      httpd::ResponseWriter w;
      // A failed ASSERT leaves only this lambda: it is reported, but the case goes on.
      ASSERT_EQ(SaveRegistration(w, scratch->records, alice_a, owner, Ones), "ok");
    };
  };
  // Takes the registration by value, so the change leaves the shared `alice_a` and `bob_b` as they
  // were.
  const auto with = [](PSSORegistration r, std::function<void(PSSORegistration&)> change) {
    change(r);
    return r;
  };
  // Bob's device B, signed with Alice's public signing key under its key id.
  const PSSORegistration b_with_as_signing_key = with(bob_b, [&](PSSORegistration& r) {
    // Key and key id have to change together: with only one of them replaced, the registration
    // would be refused with 400 for a mismatched key id and never reach the ownership check.
    r.DeviceSigningKey = alice_a.DeviceSigningKey;
    r.SignKeyID = alice_a.SignKeyID;
  });

  struct Case {
    const char* what;
    // Arranges the records the registration will meet; null where the directories start empty.
    std::function<void()> before;
    PSSORegistration registration;
    oidc::IDToken owner;
    http::status status;
    std::string_view result;
    std::string line;  // the refusal's, "" for none; a trailing "*" matches any rest
  };
  const Case cases[] = {
      {"garbage signing key", nullptr, with(bob_b, [](PSSORegistration& r) { r.DeviceSigningKey = "SIGNING PEM"; }), kBob,
       http::status::bad_request, "bad_request", "device B: signing key refused: *"},
      {"garbage encryption key", nullptr,
       with(bob_b, [](PSSORegistration& r) { r.DeviceEncryptionKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"; }),
       kBob, http::status::bad_request, "bad_request", "device B: encryption key refused: *"},
      {"P-384 key", nullptr, with(bob_b, [&](PSSORegistration& r) { r.DeviceEncryptionKey = p384_pem; }), kBob,
       http::status::bad_request, "bad_request", "device B: encryption key refused: not a P-256 key"},
      {"signing key id of the encryption key", nullptr,
       with(bob_b, [](PSSORegistration& r) { r.SignKeyID = r.EncKeyID; }), kBob, http::status::bad_request,
       "bad_request", "device B: signing key refused: its key id is " + bob_b.SignKeyID + ", not " + bob_b.EncKeyID},
      {"encryption key id AAEC", nullptr, with(bob_b, [](PSSORegistration& r) { r.EncKeyID = "AAEC"; }), kBob,
       http::status::bad_request, "bad_request", "device B: encryption key refused: its key id is *"},
      {"bad keys for another account's device: 400 first", registered_a(kAlice),
       with(bob_b, [](PSSORegistration& r) {
         // Two reasons to refuse at once: the device is Alice's and the key id does not belong to
         // the key. The expected 400 shows that the keys are checked first.
         r.DeviceUUID = "A";
         r.EncKeyID = "AAEC";
       }),
       kBob, http::status::bad_request, "bad_request", "device A: encryption key refused: *"},
      {"another subject's device", registered_a(kAlice), with(bob_b, [](PSSORegistration& r) { r.DeviceUUID = "A"; }),
       kBob, http::status::forbidden, "forbidden", "device A is registered to another account"},
      {"the same subject at another issuer", registered_a(kAlice), alice_a, kAliceElsewhere, http::status::forbidden,
       "forbidden", "device A is registered to another account"},
      {"another subject's key id on another device", registered_a(kAlice), b_with_as_signing_key, kBob,
       http::status::forbidden, "forbidden",
       "key id " + alice_a.SignKeyID + " of device B belongs to device A of another account"},
      {"the same subject again, with new keys", registered_a(kAlice), RegistrationOf(*reset, "A"), kAlice,
       http::status::ok, "ok", ""},
      {"the same subject's key id on another of its devices", registered_a(kAlice),
       b_with_as_signing_key, kAlice, http::status::ok, "ok", ""},
      {"a device without owner", legacy_a, with(bob_b, [](PSSORegistration& r) { r.DeviceUUID = "A"; }), kBob,
       http::status::ok, "ok", ""},
      {"a key id of a device without owner", legacy_a, b_with_as_signing_key, kBob, http::status::ok, "ok", ""},
      {"a key id whose device is gone", [&] {
         legacy_a();
         // Only the device record goes. Alice's key records stay and still name device A, which no
         // longer has an owner to look up.
         std::filesystem::remove(kDevices + "/A.json");
       },
       b_with_as_signing_key, kBob, http::status::ok, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // emplace destroys the previous case's Scratch before it builds the next, so two of them never
    // hold the same directories at once.
    scratch.emplace();
    ASSERT_TRUE(scratch->usable());
    if (c.before) c.before();
    // Taken after the arrangement, so a refusal is measured against the records it met, not
    // against empty directories.
    const std::map<std::string, std::string> before = Records();

    httpd::ResponseWriter w;
    // Starts after the arrangement as well, which keeps the log lines of the earlier registration
    // out of `log`.
    base::StdoutCapture out;
    const std::string_view result = SaveRegistration(w, scratch->records, c.registration, c.owner, Ones);
    const std::string log = out.Take();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.status(), c.status);
    if (c.status != http::status::ok) {
      EXPECT_EQ(w.body(), std::string(w.status() == http::status::forbidden ? "Forbidden\n" : "Bad Request\n"));
      EXPECT_EQ(Records(), before) << "nothing is written";
      // Cuts out the last line with its line feed. The search starts before the final line feed:
      // in "a\nb\n" it starts at index 2, finds the one at 1 and leaves "b\n". With a single line
      // nothing is found, and npos + 1 wraps to 0, which keeps the whole log.
      const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
      if (c.line.ends_with('*')) {
        EXPECT_TRUE(last.starts_with(c.line.substr(0, c.line.size() - 1))) << log;
      } else {
        EXPECT_EQ(last, c.line + "\n") << log;
      }
      // The checks below read the new records, which a refused registration does not have.
      continue;
    }
    const json::object device = DeviceRecord(c.registration.DeviceUUID);
    EXPECT_EQ(Text(device, "SigningKey"), c.registration.DeviceSigningKey);
    EXPECT_EQ(Text(device, "Issuer"), c.owner.issuer);
    EXPECT_EQ(Text(device, "Subject"), c.owner.subject);
    for (const std::string& key_id : {c.registration.SignKeyID, c.registration.EncKeyID}) {
      EXPECT_EQ(Text(KeyRecord(key_id), "Device"), c.registration.DeviceUUID) << key_id;
      // Both key records carry the signing key's PEM, the one filed under the encryption key id
      // too.
      EXPECT_EQ(Text(KeyRecord(key_id), "PEM"), c.registration.DeviceSigningKey) << key_id;
    }
  }
}

// Two accounts registering one new device id at the same time: one of them
// gets it, the other is refused, and the record is the winner's.
TEST(SaveRegistration, OfTwoAccountsRacingForADeviceOneWins) {
  // Each account brings its own keys, so within a round the device id is all they contend for.
  // From round to round the winner's key ids move on to another device of the same account, which
  // is allowed.
  auto alices_mac = device::NewIdentity(), bobs_mac = device::NewIdentity();
  ASSERT_TRUE(alices_mac && bobs_mac);
  Scratch scratch;
  ASSERT_TRUE(scratch.usable());
  for (int round = 0; round < 20; ++round) {
    // A fresh id each round, so that neither account already owns the device when the race starts.
    const std::string id = "race-" + std::to_string(round);
    httpd::ResponseWriter alices_answer, bobs_answer;
    std::string_view alices_result, bobs_result;
    {
      // The jthreads join when the enclosing block ends. The results are read only after that, so
      // they need no lock.
      std::jthread alice([&] { alices_result = SaveRegistration(alices_answer, scratch.records, RegistrationOf(*alices_mac, id), kAlice, Ones); });
      std::jthread bob([&] { bobs_result = SaveRegistration(bobs_answer, scratch.records, RegistrationOf(*bobs_mac, id), kBob, Ones); });
    }
    SCOPED_TRACE(id);
    // Each comparison adds 0 or 1: a sum of 2 would mean that both accounts were told they own the
    // device, 0 that neither got it.
    ASSERT_EQ((alices_result == "ok") + (bobs_result == "ok"), 1) << alices_result << " " << bobs_result;
    // The loser has to be turned away as another account, not with an error from colliding writes.
    EXPECT_EQ(alices_result == "ok" ? bobs_result : alices_result, "forbidden");
    EXPECT_EQ(DeviceRecord(id).at("Subject"), alices_result == "ok" ? "alice" : "bob");
  }
}

}  // namespace
}  // namespace handlers
