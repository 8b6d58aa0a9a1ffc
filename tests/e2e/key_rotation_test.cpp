// A whole rotation of the service signing key, from outside: build/lanyard
// running through the steps of build/lanyard-admin, publishing each step's
// key set without a restart, and at every step a login whose ID token must
// verify against the key set served at that moment.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "protocol/base64.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

namespace {

namespace json = boost::json;
using testing_support::Lanyard;
using testing_support::Ran;
using testing_support::RunToEnd;
using testing_support::TempDir;

constexpr auto& kUser = testing_support::kDirectoryUser;
constexpr auto& kPassword = testing_support::kDirectoryPassword;

json::value Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  return ec ? json::value() : value;
}

class KeyRotation : public testing::Test {
 protected:
  void SetUp() override {
    Start();
    auto identity = device::NewIdentity();
    ASSERT_TRUE(identity);
    auto records = testing_support::OpenRecords(settings_);
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_TRUE(device::Register(*identity, *records->records));
    identity_ = std::move(*identity);
  }

  // (Re)starts the server on the same state, and points the admin's
  // environment file at it.
  void Start() {
    if (server_) {
      ASSERT_TRUE(server_->Stop());
    }
    settings_ = Lanyard::DefaultSettings(root_);
    testing_support::UseTestDirectory(settings_, LANYARD_TEST_LDAP_DIR);
    server_.emplace(root_, settings_, "server" + std::to_string(++starts_));
    ASSERT_TRUE(server_->WaitServing()) << server_->Stderr();
    std::ofstream(root_ / "admin.env") << "# the test server's settings\n"
                                       << "PSSO_JWKSFILEPATH=" << state_ << "/jwks.json\n"
                                       << "PSSO_ISSUER = idp.lanyard.test\n"
                                       << "USE_HTTPS='false'\n"
                                       << "PSSO_ADDRESS=\"127.0.0.1:" << server_->port() << "\"\n";
  }

  Ran Admin(std::vector<std::string> args) {
    if (!testing_support::GiveToNobody(root_.path())) return {};
    args.insert(args.begin(), {LANYARD_ADMIN, "--env-file", root_ / "admin.env"});
    return RunToEnd(args, "", std::chrono::seconds(60), testing_support::AdminStore(settings_));
  }

  std::string KeySet() {
    device::HttpClient http;
    auto answer = http.Get(server_->base_url() + "/.well-known/jwks.json");
    return answer ? answer->body : std::string();
  }

  // Whether the server publishes exactly `ids` within 5 s (it reads its keys
  // every 2 s).
  bool PublishedSoon(const std::vector<std::string>& ids) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Published() != ids) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The key ids the server publishes, in order.
  std::vector<std::string> Published() {
    std::vector<std::string> ids;
    const json::value set = Parse(KeySet());
    if (!set.is_object() || !set.as_object().contains("keys")) return ids;
    for (const json::value& key : set.at("keys").as_array()) ids.emplace_back(key.at("kid").as_string());
    return ids;
  }

  // A login; the key id its ID token names, once the token verified against
  // the key set served right after it was issued.
  std::string LoginSignedBy() {
    device::HttpClient http;
    auto request = device::SignLogin(identity_, kUser, kPassword, "", {});
    if (!request) return "no request";
    auto body = device::PostRequest(http, server_->base_url(), identity_, *request);
    if (!body) return "no answer: " + body.error().text;
    const json::value answer = Parse(*body);
    const std::string token(answer.at("id_token").as_string());
    if (auto claims = device::VerifyIDToken(token, KeySet()); !claims) return "unverified: " + claims.error().text;
    const auto header = protocol::DecodeBase64URL(token.substr(0, token.find('.')));
    return header ? std::string(Parse(*header).at("kid").as_string()) : "no header";
  }

  // The signing key records as they stand, read as the server reads them.
  store::KeyRing Ring() {
    auto records = testing_support::OpenRecords(settings_);
    if (!records) return {};
    auto ring = records->signing_keys->Load();
    return ring ? *std::move(ring) : store::KeyRing{};
  }

  // The key set of exactly the current key, as the server served it before
  // rotation existed.
  std::string SingleKeySet() {
    const protocol::SigningKey key = Ring().current;
    return R"({"keys":[{"kty":"EC","use":"sig","crv":"P-256","kid":")" + key.KID + R"(","x":")" + key.X +
           R"(","y":")" + key.Y + R"(","alg":"ES256"}]})";
  }

  // Where the records of the current and the staged key are kept, as
  // lanyard-admin names them.
  std::string Location(store::KeyRole role) {
    auto records = testing_support::OpenRecords(settings_);
    return records ? records->signing_keys->Location(role) : "";
  }

  TempDir root_;
  const std::string state_ = root_.path();
  testing_support::Settings settings_;
  int starts_ = 0;
  std::optional<Lanyard> server_;
  device::Identity identity_;
};

TEST_F(KeyRotation, EveryTokenVerifiesAgainstTheKeySetServedAtEveryStep) {
  const std::string record = Location(store::KeyRole::kCurrent);
  const std::string staged = Location(store::KeyRole::kNext);
  const std::string a = Ring().current.KID;
  const std::string only_a = SingleKeySet();
  EXPECT_EQ(KeySet(), only_a);
  EXPECT_EQ(LoginSignedBy(), a);

  Ran ran = Admin({"key", "activate"});
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_EQ(ran.err, "lanyard-admin: no key is staged; lanyard-admin key rotate stages one\n");

  // Staged: published while the server runs, not signing.
  ran = Admin({"key", "rotate"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_TRUE(Ring().next);
  const std::string b = Ring().next->KID;
  EXPECT_NE(b, a);
  EXPECT_NE(ran.out.find("staged the key " + b), std::string::npos) << ran.out;
  EXPECT_EQ(Admin({"key", "rotate"}).status, 4);
  EXPECT_EQ(LoginSignedBy(), a);
  EXPECT_TRUE(PublishedSoon({a, b})) << KeySet();
  EXPECT_EQ(LoginSignedBy(), a);
  ran = Admin({"key", "status"});
  EXPECT_EQ(ran.out.substr(0, ran.out.find("next:")),
            "signing\t" + a + "\t" + record + "\nstaged\t" + b + "\t" + staged + "\n");

  // Activated: the new key signs at once, the old one stays published.
  ran = Admin({"key", "activate"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "the key " + b + " signs from now on\nthe previous key " + a +
                         " stays published until lanyard-admin key retire\n");
  EXPECT_EQ(LoginSignedBy(), b);
  EXPECT_FALSE(Ring().next);
  EXPECT_EQ(Admin({"key", "rotate"}).status, 4);  // the previous key is still kept
  EXPECT_TRUE(PublishedSoon({b, a})) << KeySet();
  EXPECT_EQ(LoginSignedBy(), b);

  // Retired: gone from the key set while the server runs.
  ran = Admin({"key", "retire"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(LoginSignedBy(), b);
  EXPECT_EQ(Admin({"key", "retire"}).status, 3);
  EXPECT_TRUE(PublishedSoon({b})) << KeySet();
  EXPECT_EQ(KeySet(), SingleKeySet());
  EXPECT_EQ(LoginSignedBy(), b);
  ran = Admin({"key", "status", "--json"});
  EXPECT_EQ(Parse(ran.out), Parse(R"({"signing":{"kid":")" + b + R"(","file":")" + record +
                                  R"("},"staged":null,"previous":null})"));
  // What a restart publishes is what was published already.
  Start();
  EXPECT_EQ(Published(), (std::vector<std::string>{b}));
}

TEST_F(KeyRotation, ActivationWaitsForTheStagedKeyToBePublished) {
  // Another server's key set never holds the staged key: as this server's
  // until it has read its keys since the rotation.
  TempDir other_root;
  testing_support::Settings settings = Lanyard::DefaultSettings(other_root);
  testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
  Lanyard other(other_root, settings, "other");
  ASSERT_TRUE(other.WaitServing()) << other.Stderr();
  const std::string a = Ring().current.KID;
  ASSERT_EQ(Admin({"key", "rotate"}).status, 0);
  ASSERT_TRUE(Ring().next);
  const std::string b = Ring().next->KID;
  const Ran ran = Admin({"key", "activate", "--url", other.base_url() + "/.well-known/jwks.json"});
  EXPECT_EQ(ran.status, 4) << ran.err;
  EXPECT_NE(ran.err.find("does not publish the staged key " + b + " yet"), std::string::npos) << ran.err;
  EXPECT_EQ(Ring().current.KID, a) << "nothing activated";
}

TEST_F(KeyRotation, ActivationNeedsTheRunningServer) {
  ASSERT_EQ(Admin({"key", "rotate"}).status, 0);
  ASSERT_TRUE(server_->Stop());
  server_.reset();
  const Ran ran = Admin({"key", "activate"});
  EXPECT_EQ(ran.status, 5);
  EXPECT_NE(ran.err.find("could not read the running server's key set: http://idp.lanyard.test/.well-known/jwks.json"),
            std::string::npos)
      << ran.err;
}

}  // namespace

namespace {

// What an administrator meets first: help, and the statuses of mistakes.
TEST(AdminTool, HelpUsageAndASettingsFileThatIsNotThere) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* starts;  // of standard output, or of standard error when the status is not 0
  } cases[] = {
      {{"--help"}, 0, "usage: lanyard-admin [--env-file FILE | --no-env-file] <command>"},
      {{"help", "devices", "revoke"}, 0, "usage: lanyard-admin devices revoke ID\n"},
      {{"key", "activate", "--help"}, 0, "usage: lanyard-admin key activate [--url URL] [--cacert FILE] [--encryption]\n"},
      {{}, 2, "lanyard-admin: no command\n"},
      {{"devices", "remove", "x"}, 2, "lanyard-admin: no such command\n"},
      {{"--no-env-file", "devices", "revoke"}, 2, "lanyard-admin: the device id is missing\n"},
      {{"--no-env-file", "devices", "list", "--yaml"}, 2, "lanyard-admin: unexpected argument \"--yaml\"\n"},
      {{"--env-file", "/nonexistent/lanyard.env", "key", "status"}, 1,
       "lanyard-admin: open /nonexistent/lanyard.env: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{LANYARD_ADMIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = RunToEnd(argv);
    EXPECT_EQ(ran.status, c.status) << argv.back();
    EXPECT_TRUE((c.status == 0 ? ran.out : ran.err).starts_with(c.starts)) << ran.out << ran.err;
  }
}

}  // namespace
