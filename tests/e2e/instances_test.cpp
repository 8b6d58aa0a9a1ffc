// Servers on one PostgreSQL database (the fixture "postgres"): a deployment
// moved there from the record files with lanyard-admin, two servers that
// share its records and signing key, a revocation that reaches both, and a
// database that can't be reached at start.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>

#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

namespace {

namespace json = boost::json;
using testing_support::Lanyard;
using testing_support::Ran;
using testing_support::TempDir;

constexpr auto& kUser = testing_support::kDirectoryUser;
constexpr auto& kPassword = testing_support::kDirectoryPassword;

std::string Database() {
  std::string uri = testing_support::ReadText(LANYARD_TEST_POSTGRES_DIR "/uri");
  while (!uri.empty() && uri.back() == '\n') uri.pop_back();
  return uri;
}

class SeveralInstances : public testing::Test {
 protected:
  testing_support::Settings Settings(bool on_database) {
    testing_support::Settings settings = Lanyard::DefaultSettings(root_);
    testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
    if (on_database) settings["LANYARD_STORE"] = database_;
    return settings;
  }

  // lanyard-admin with the record paths of the servers, and the database
  // when `on_database`.
  Ran Admin(std::vector<std::string> args, bool on_database) {
    return testing_support::RunAdmin(LANYARD_ADMIN, root_, Settings(on_database), std::move(args));
  }

  // A deployment on files: its signing key, and a registered device.
  void DeployOnFiles(const testing_support::Settings& settings) {
    {
      Lanyard files(root_, settings, "files");
      ASSERT_TRUE(files.WaitServing()) << files.Stderr();
      ASSERT_TRUE(files.Stop());
    }
    auto identity = device::NewIdentity();
    ASSERT_TRUE(identity);
    identity_ = *std::move(identity);
    ASSERT_TRUE(device::Register(identity_, root_ / "devices", root_ / "keys"));
  }

  // A login through `server`: the answer's body, empty when refused.
  std::string Login(const Lanyard& server) {
    device::HttpClient http;
    auto request = device::SignLogin(identity_, kUser, kPassword, "", {});
    if (!request) return "no request";
    auto body = device::PostRequest(http, server.base_url(), identity_, *request);
    return body ? *body : body.error().text;
  }

  std::string KeySet(const Lanyard& server) {
    device::HttpClient http;
    auto answer = http.Get(server.base_url() + "/.well-known/jwks.json");
    return answer ? answer->body : std::string();
  }

  TempDir root_;
  const std::string database_ = Database();
  device::Identity identity_;
};

TEST_F(SeveralInstances, ShareTheRecordsMovedFromFilesAndARevocation) {
  ASSERT_FALSE(database_.empty());
  // With encrypted passwords on: the encryption key moves with the records,
  // and every server publishes the one key.
  const auto encrypting = [this](bool database) {
    testing_support::Settings settings = Settings(database);
    settings["LANYARD_ENCRYPTED_PASSWORD"] = "true";
    return settings;
  };
  ASSERT_NO_FATAL_FAILURE(DeployOnFiles(encrypting(false)));

  Ran ran = Admin({"store", "copy", "files", database_, "--overwrite"}, false);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("copied 1 devices, 2 key records and 1 signing keys, and its encryption keys from files to "),
            std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find(database_), std::string::npos) << "the database's password is masked";

  Lanyard a(root_, encrypting(true), "a"), b(root_, encrypting(true), "b");
  ASSERT_TRUE(a.WaitServing()) << a.Stderr();
  ASSERT_TRUE(b.WaitServing()) << b.Stderr();
  const std::string key_set = KeySet(a);
  EXPECT_NE(key_set.find("\"keys\""), std::string::npos);
  EXPECT_NE(key_set.find("\"use\":\"enc\""), std::string::npos) << key_set;
  EXPECT_EQ(KeySet(b), key_set) << "one signing key and one encryption key for both";
  for (const Lanyard* server : {&a, &b}) {
    const std::string body = Login(*server);
    EXPECT_NE(body.find("id_token"), std::string::npos) << body;
  }

  ran = Admin({"devices", "revoke", identity_.device}, true);
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const Lanyard* server : {&a, &b}) {
    EXPECT_EQ(Login(*server).find("id_token"), std::string::npos) << "revoked on every server";
  }
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(b.Stop());
}

// A nonce handed out by one server is good once at any; a refresh token
// rotates on one server and its replay on another ends the family.
TEST_F(SeveralInstances, NoncesAndRefreshTokensAreSiteWide) {
  ASSERT_FALSE(database_.empty());
  ASSERT_NO_FATAL_FAILURE(DeployOnFiles(Settings(false)));
  const Ran copied = Admin({"store", "copy", "files", database_, "--overwrite"}, false);
  ASSERT_EQ(copied.status, 0) << copied.err;

  testing_support::Settings settings = Settings(true);
  settings["LANYARD_NONCE_CHECK"] = "true";
  Lanyard a(root_, settings, "a"), b(root_, settings, "b");
  ASSERT_TRUE(a.WaitServing()) << a.Stderr();
  ASSERT_TRUE(b.WaitServing()) << b.Stderr();
  device::HttpClient http;
  const auto post = [&](const Lanyard& server, const device::SignedRequest& request) {
    return device::PostRequest(http, server.base_url(), identity_, request);
  };

  auto nonce = device::FetchNonce(http, a.base_url());
  ASSERT_TRUE(nonce);
  auto login = device::SignLogin(identity_, kUser, kPassword, *nonce, {});
  auto body = post(b, *login);
  ASSERT_TRUE(body) << body.error().text << b.Stdout();
  EXPECT_FALSE(post(a, *login)) << "spent at b";

  const std::string first(json::parse(*body).as_object().at("refresh_token").as_string());
  auto refreshed = device::Refresh(http, b.base_url(), identity_, first, {});
  ASSERT_TRUE(refreshed) << refreshed.error().text << b.Stdout();
  const std::string next(refreshed->body.at("refresh_token").as_string());
  EXPECT_FALSE(device::Refresh(http, a.base_url(), identity_, first, {})) << "a replay at the other server";
  EXPECT_NE(a.Stdout().find("refresh token refused: spent before; family "), std::string::npos) << a.Stdout();
  EXPECT_FALSE(device::Refresh(http, b.base_url(), identity_, next, {})) << "its family ended on every server";
  EXPECT_NE(b.Stdout().find("refresh token refused: revoked, family "), std::string::npos) << b.Stdout();
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(b.Stop());
}

TEST_F(SeveralInstances, ADatabaseOutOfReachRefusesTheStartWithoutItsPassword) {
  testing_support::Settings settings = Settings(false);
  settings["LANYARD_STORE"] = "postgresql://lanyard:s3cret-word@127.0.0.1:9/lanyard?sslmode=disable&connect_timeout=2";
  Lanyard server(root_, settings, "refused");
  const std::optional<int> status = server.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("Store refused: "), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret-word"), std::string::npos) << err;
}

}  // namespace
