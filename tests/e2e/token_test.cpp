// The token endpoint end to end: build/lanyard against the test directory's
// slapd, driven by build/lanyard-device and its library.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "protocol/base64.h"
#include "protocol/client/assertion_writer.h"
#include "protocol/client/request_writer.h"
#include "protocol/jws.h"
#include "protocol/key.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Lanyard;
using testing_support::Ran;
using testing_support::RunToEnd;
using testing_support::TempDir;

constexpr auto& kUser = testing_support::kDirectoryUser;
constexpr auto& kPassword = testing_support::kDirectoryPassword;
constexpr char kIssuer[] = "idp.lanyard.test";
constexpr char kClientSecret[] = "e2e-client-secret";
constexpr int kDirectoryChecks = 32;  // the default bound

// The server's settings for the test directory.
testing_support::Settings DirectorySettings(const TempDir& dir) {
  testing_support::Settings settings = Lanyard::DefaultSettings(dir);
  testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
  settings["PSSO_CLIENT_SECRET"] = kClientSecret;  // not for the directory's eyes
  return settings;
}

// One server for all tests, with a registered device; its temporary
// directory goes with it.
struct World {
  TempDir root;  // removed after the server has ended
  testing_support::Settings settings = DirectorySettings(root);
  Lanyard server{root, settings, "server"};
  bool serving = server.WaitServing();
  base::Result<backend::Backend> records = testing_support::OpenRecords(settings);
  std::string device_dir = root / "device";
  device::Identity identity;

  // The server's records, opened here too.
  store::RecordStore& Records() { return *records->records; }
  // A second server over the same records with the features that are off
  // by default turned on, started on first use.
  std::unique_ptr<Lanyard> features;
  Lanyard& Features() {
    if (!features) {
      testing_support::Settings on = DirectorySettings(root);
      on["LANYARD_LDAP_GROUPS_ATTRIBUTE"] = "memberOf";
      on["LANYARD_ENCRYPTED_PASSWORD"] = "true";
      features = std::make_unique<Lanyard>(root, on, "features");
      EXPECT_TRUE(features->WaitServing()) << features->Stderr();
    }
    return *features;
  }

  // The server's standard output so far, and the part written since `mark`.
  std::size_t LogSize() const { return server.Stdout().size(); }
  std::string LogSince(std::size_t mark) const { return server.Stdout().substr(mark); }
};

// Made before the first test and torn down (the server stopped) after the last.
World* world = nullptr;

class WorldEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    auto identity = device::NewIdentity();
    if (identity && world->records && device::SaveIdentity(*identity, world->device_dir) &&
        device::Register(*identity, world->Records())) {
      world->identity = std::move(*identity);
    }
  }
  void TearDown() override { delete world; }
};
const testing::Environment* const kWorld = testing::AddGlobalTestEnvironment(new WorldEnvironment);

World& W() { return *world; }

class TokenEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(W().serving) << W().server.Stderr();
    ASSERT_TRUE(W().records) << W().records.error().text;
    ASSERT_NE(W().identity.signing, nullptr);
  }
  static std::vector<std::string> Tool(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{LANYARD_DEVICE_TOOL};
    argv.insert(argv.end(), args);
    argv.insert(argv.end(), {"--url", W().server.base_url()});
    return argv;
  }
};

json::object ParseObject(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_object() ? v.get_object() : json::object();
}

TEST_F(TokenEndpoint, RightPasswordGetsAnIDTokenForTheUserSignedByThePublishedKey) {
  const Ran ran = RunToEnd(
      Tool({"login", "--dir", W().device_dir, "--user", kUser, "--client-id", "client-42", "--password-stdin"}),
      std::string(kPassword) + "\n");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const json::object result = ParseObject(ran.out);
  ASSERT_TRUE(result.contains("claims")) << ran.out;
  const json::object& claims = result.at("claims").as_object();
  for (const char* name : {"sub", "name", "email", "upn"}) EXPECT_EQ(claims.at(name).as_string(), kUser) << name;
  EXPECT_EQ(claims.at("aud"), "client-42");
  EXPECT_EQ(claims.at("iss").as_string(), kIssuer);
  EXPECT_EQ(claims.at("groups"), json::parse(R"(["software-install","psso-standard-users"])"));
  EXPECT_EQ(result.at("token_type"), "Bearer");
  EXPECT_EQ(result.at("refresh_token_expires_in"), 60000);
}

// With LANYARD_LDAP_GROUPS_ATTRIBUTE the answer's groups are the requested
// names the user is in by the test directory's memberOf (nesting is not
// followed: alice is in outer only through staff), at most 100; without it,
// the fixed two, whatever the request asks.
TEST_F(TokenEndpoint, GroupsAreTheRequestedOnesTheDirectoryListsForTheUser) {
  device::RequestOptions options;
  options.groups = {"software-install", "ADMINS", "outer", "psso-standard-users", "smith, family", "Gruppe \xC3\x9C"};
  for (int i = 0; i < 120; ++i) {
    options.groups.push_back("g" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  }
  device::HttpClient http;
  const auto groups_from = [&](Lanyard& server, const device::RequestOptions& asked) {
    auto login = device::Login(http, server.base_url(), W().identity, kUser, kPassword, asked);
    EXPECT_TRUE(login) << login.error().text;
    return login ? login->claims["groups"] : json::value();
  };

  json::array expected = {"software-install", "ADMINS", "smith, family", "Gruppe \xC3\x9C"};
  for (int i = 0; i < 96; ++i) expected.emplace_back(options.groups[6 + i]);
  EXPECT_EQ(groups_from(W().Features(), options), expected);
  EXPECT_EQ(groups_from(W().Features(), device::RequestOptions{}), json::array());
  EXPECT_EQ(groups_from(W().server, options), json::parse(R"(["software-install","psso-standard-users"])"));
}

// With LANYARD_ENCRYPTED_PASSWORD the key set publishes the server's
// encryption key after its signing key; without it, the key set is as ever.
TEST_F(TokenEndpoint, KeySetPublishesTheEncryptionKeyOnlyWhenOn) {
  device::HttpClient http;
  const auto keys_of = [&](Lanyard& server) {
    auto answer = http.Get(server.base_url() + "/.well-known/jwks.json");
    return answer ? ParseObject(answer->body)["keys"].as_array() : json::array();
  };
  const json::array on = keys_of(W().Features());
  ASSERT_GE(on.size(), 2u);
  EXPECT_EQ(on.front().at("use"), "sig");
  const json::object& enc = on.back().as_object();
  EXPECT_EQ(enc.at("use"), "enc");
  EXPECT_EQ(enc.at("alg"), "ECDH-ES");
  EXPECT_EQ(enc.at("kty"), "EC");
  EXPECT_EQ(enc.at("crv"), "P-256");
  auto key = device::FetchEncryptionKey(http, W().Features().base_url());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(enc.at("kid").as_string(), *protocol::DeviceKeyID(*key));
  for (const json::value& published : keys_of(W().server)) EXPECT_EQ(published.at("use"), "sig");
}

// The device tool sends the password sealed to the published key; the
// directory checks it as any other, and the answer is the ordinary one.
TEST_F(TokenEndpoint, EncryptedPasswordLogsInThroughTheDeviceTool) {
  const auto login = [&](Lanyard& server, const std::string& password) {
    return RunToEnd({LANYARD_DEVICE_TOOL, "login", "--encrypt", "--dir", W().device_dir, "--user", kUser,
                     "--password-stdin", "--groups", "Staff,outer,nobody's", "--url", server.base_url()},
                    password + "\n");
  };
  const std::size_t mark = W().Features().Stdout().size();
  const Ran ok = login(W().Features(), kPassword);
  ASSERT_EQ(ok.status, 0) << ok.err;
  const json::object claims = ParseObject(ok.out).at("claims").as_object();
  EXPECT_EQ(claims.at("sub"), kUser);
  EXPECT_EQ(claims.at("groups"), json::array{"Staff"});
  const Ran wrong = login(W().Features(), "alice-wrong-horse");
  EXPECT_EQ(wrong.status, 5) << wrong.err;
  const std::string log = W().Features().Stdout().substr(mark);
  EXPECT_NE(log.find("could not run command:  exit status 49"), std::string::npos) << log;
  for (const char* secret : {kPassword, "alice-wrong-horse"}) EXPECT_EQ(log.find(secret), std::string::npos);
  // A server without the setting publishes no key to seal to.
  EXPECT_EQ(login(W().server, kPassword).status, 6);
}

// Runs tests/interop/jose_tool.mjs (npm jose, an independent JOSE
// implementation) on `request`.
json::object Jose(const json::object& request) {
  const Ran ran = RunToEnd({"node", LANYARD_INTEROP_DIR "/jose_tool.mjs"}, json::serialize(request));
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ParseObject(ran.out);
}

// An assertion that npm jose seals to the published key, in the layout a Mac
// uses, logs in against the real directory; with a wrong password it does not.
TEST_F(TokenEndpoint, AssertionSealedByAnIndependentJOSEImplementationLogsIn) {
  device::HttpClient http;
  const std::string base = W().Features().base_url();
  auto jwks = http.Get(base + "/.well-known/jwks.json");
  ASSERT_TRUE(jwks);
  const json::object enc = ParseObject(jwks->body)["keys"].as_array().back().as_object();
  auto server_key = device::FetchEncryptionKey(http, base);
  ASSERT_TRUE(server_key);
  const std::string point = *protocol::P256PublicPoint(*server_key);

  for (const std::string& password : {std::string(kPassword), std::string("alice-wrong-horse")}) {
    auto request_nonce = device::FetchNonce(http, base);
    ASSERT_TRUE(request_nonce);
    const std::int64_t now = std::time(nullptr);
    const json::object claims = {{"aud", "lanyard-device"}, {"iat", now}, {"exp", now + 300}, {"iss", kUser},
                                 {"sub", kUser}, {"nonce", "jose-nonce"}, {"scope", "openid"},
                                 {"password", password}, {"request_nonce", *request_nonce}};
    const json::object sealed = Jose({{"op", "sealAssertion"},
                                      {"plaintext", json::serialize(claims)},
                                      {"jwk", {{"kty", "EC"}, {"crv", "P-256"}, {"x", enc.at("x")}, {"y", enc.at("y")}}},
                                      {"kid", enc.at("kid")},
                                      {"apv", protocol::Base64URL(protocol::client::AssertionAPV(
                                                  "APPLEEMBEDDED", point, *request_nonce))}});
    ASSERT_EQ(sealed.at("ok"), true) << json::serialize(sealed);

    protocol::IDTokenRequestBody body;
    body.JWECrypto = {"ECDH-ES", "A256GCM", protocol::Base64URL("party v info")};
    body.Nonce = "jose-nonce";
    body.RequestNonce = *request_nonce;
    body.Scope = "openid";
    body.GrantType = protocol::kJWTBearerGrant;
    body.Sub = body.Username = kUser;
    body.ClientID = body.Iss = "lanyard-device";
    body.Assertion = sealed.at("jwe").as_string();
    auto token = protocol::client::SignRequest(W().identity.signing, W().identity.signing_key_id,
                                               protocol::client::ToJSON(body));
    ASSERT_TRUE(token);
    auto answer = device::PostRequest(http, base, W().identity,
                                      device::SignedRequest{*token, "1.0", "party v info", body.Nonce});
    if (password == kPassword) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_TRUE(ParseObject(*answer).contains("id_token"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, device::Failure::kEmptyAnswer);
    }
  }
}

// The tool's check of the ID token (signature under the JWKS key of its kid,
// and the request's nonce) is what the test above relies on; it must refuse
// a token that was altered or that no published key signed.
TEST_F(TokenEndpoint, IDTokenCheckRefusesAlteredTokensAndUnknownKeys) {
  device::HttpClient http;
  auto request = device::SignLogin(W().identity, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  auto body = device::PostRequest(http, W().server.base_url(), W().identity, *request);
  ASSERT_TRUE(body) << body.error().text;
  const std::string token(ParseObject(*body).at("id_token").as_string());
  const std::string jwks = http.Get(W().server.base_url() + "/.well-known/jwks.json")->body;

  auto claims = device::VerifyIDToken(token, jwks);
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ(claims->at("nonce").as_string(), request->nonce);

  std::string altered = token;
  altered[altered.find('.') + 5] ^= 1;
  EXPECT_FALSE(device::VerifyIDToken(altered, jwks));
  auto other = protocol::GenerateP256Key();
  auto other_token = protocol::SignCompactES256(*other, ParseObject(jwks)["keys"].as_array()[0].at("kid").as_string(),
                                                "JWT", R"({"sub":"x"})");
  EXPECT_FALSE(device::VerifyIDToken(*other_token, jwks));
}

TEST_F(TokenEndpoint, WrongPasswordGetsTheEmptyAnswerAndTheDirectoryRefusalIsLogged) {
  const std::size_t mark = W().LogSize();
  const Ran ran =
      RunToEnd(Tool({"login", "--dir", W().device_dir, "--user", kUser, "--password-stdin"}), "not-the-password\n");
  EXPECT_EQ(ran.status, device::Failure::kEmptyAnswer);
  EXPECT_NE(ran.err.find("the server answered with an empty body"), std::string::npos) << ran.err;
  const std::string log = W().LogSince(mark);
  EXPECT_NE(log.find("\ninvalid username or password for user " + std::string(kUser) + "\ncould not run command\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST_F(TokenEndpoint, KeyRequestThenKeyExchangeAgreeOnTheSharedSecret) {
  const Ran requested = RunToEnd(Tool({"key-request", "--dir", W().device_dir, "--user", "alice"}));
  ASSERT_EQ(requested.status, 0) << requested.err;
  const json::object certificate = ParseObject(requested.out)["certificate"].as_object();
  EXPECT_EQ(certificate.at("subject"), "O=alice");
  EXPECT_EQ(certificate.at("issuer"), "O=alice");
  EXPECT_EQ(certificate.at("serial"), "1");
  EXPECT_EQ(certificate.at("key_usage"), json::parse(R"(["digitalSignature","keyEncipherment"])"));

  const Ran exchanged = RunToEnd(Tool({"key-exchange", "--dir", W().device_dir, "--user", "alice"}));
  ASSERT_EQ(exchanged.status, 0) << exchanged.err;
  const json::object result = ParseObject(exchanged.out);
  EXPECT_EQ(result.at("matches"), true);
  EXPECT_EQ(result.at("key"), result.at("expected_key"));
  EXPECT_EQ(result.at("key").as_string().size(), 44u);
  EXPECT_EQ(result.at("key_context_returned"), true);
}

// A device whose record holds an RSA encryption key; its key ids lead to it.
device::Identity RSADevice() {
  auto identity = device::NewIdentity();
  auto rsa = protocol::Key(EVP_RSA_gen(2048));
  auto rsa_pem = device::PublicKeyPEM(rsa);
  auto signing_pem = device::PublicKeyPEM(identity->signing);
  const store::Device record{identity->device, "pssodevice", *signing_pem, *rsa_pem, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0};
  const store::KeyID key{identity->signing_key_id, identity->device, 0, *signing_pem};
  (void)W().Records().SaveDevice(record, {&key, 1});
  return std::move(*identity);
}

std::string Signed(const device::Identity& identity, const protocol::KeyRequestBody& body) {
  return *protocol::client::SignRequest(identity.signing, identity.signing_key_id, protocol::client::ToJSON(body));
}

// A key context from a key request of the registered device.
std::string KeyContext() {
  device::HttpClient http;
  auto request = device::SignKeyRequest(W().identity, "alice", "", {});
  auto body = device::PostRequest(http, W().server.base_url(), W().identity, *request);
  return body ? std::string(ParseObject(*body).at("key_context").as_string()) : "";
}

// Every refusal is a 200 with an empty body, and its reason is logged.
TEST_F(TokenEndpoint, RefusalsAnswerEmptyAndLogTheirReason) {
  const device::Identity& registered = W().identity;
  auto login = device::SignLogin(registered, kUser, kPassword, "", {});
  ASSERT_TRUE(login);

  protocol::KeyRequestBody capital_k;
  capital_k.RequestType = "Key_request";
  capital_k.Username = "alice";

  std::string tampered = KeyContext();
  ASSERT_FALSE(tampered.empty());
  char& c = tampered[tampered.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  auto point = protocol::P256PublicPoint(*protocol::GenerateP256Key());
  auto tampered_exchange = device::SignKeyExchange(registered, "alice", "", tampered, *point, {});

  auto unregistered = device::NewIdentity();
  auto unknown = device::SignLogin(*unregistered, kUser, kPassword, "", {});

  // Tokens signed by a key of its own under key ids that it chooses.
  auto impostor = device::NewIdentity();
  auto impostor_token = [&](const std::string& key_id, bool version_1) {
    impostor->signing_key_id = key_id;
    auto request = version_1 ? device::SignLogin(*impostor, kUser, kPassword, "", {})
                             : device::SignKeyRequest(*impostor, "alice", "", {});
    return device::TokenForm(*request);
  };
  // A key record whose device record is missing.
  const std::string orphan_key_id = impostor->encryption_key_id;
  {
    const store::KeyID key{orphan_key_id, "no-such-device", 0, *device::PublicKeyPEM(impostor->signing)};
    ASSERT_TRUE(
        W().Records().SaveDevice(store::Device{"no-such-device", "pssodevice", key.PEM, key.PEM, "", 0}, {&key, 1}));
    ASSERT_TRUE(testing_support::RemoveOnlyTheDeviceRecord(W().settings, "no-such-device"));
  }

  // Devices whose encryption key holds no PEM block, or one that is no key.
  auto stored_encryption_key = [&](const std::string& device, const std::string& encryption_key) {
    auto identity = device::NewIdentity();
    const store::KeyID key{identity->signing_key_id, device, 0, *device::PublicKeyPEM(identity->signing)};
    EXPECT_TRUE(W().Records().SaveDevice(store::Device{device, "pssodevice", key.PEM, encryption_key, "", 0}, {&key, 1}));
    return device::TokenForm(*device::SignKeyRequest(*identity, "alice", "", {}));
  };
  // Step 15 comes before the version is looked at.
  device::FormFields no_pem_block = stored_encryption_key("no-pem", "no PEM here");
  for (auto& [name, value] : no_pem_block) {
    if (name == "platform_sso_version") value = "3.0";
  }
  const device::FormFields no_key_in_block =
      stored_encryption_key("no-key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");

  const device::Identity rsa = RSADevice();
  auto rsa_login = device::SignLogin(rsa, kUser, kPassword, "", {});

  struct Case {
    const char* name;
    const char* method;
    device::FormFields form;
    std::vector<std::string> lines;  // in this order, the last one the last printed
  };
  const Case cases[] = {
      {"not a POST", "GET", {}, {"message not a POST"}},
      {"not a POST, with a good request in the query", "PUT", device::TokenForm(*login), {"message not a POST"}},
      {"unknown key id", "POST", device::TokenForm(*unknown), {"error opening file in ReadFile"}},
      {"version 1.00", "POST", {{"assertion", login->token}, {"platform_sso_version", "1.00"}},
       {"invalid PSSO version"}},
      {"version with a blank", "POST", {{"assertion", login->token}, {"platform_sso_version", " 1.0"}},
       {"invalid PSSO version"}},
      {"request type Key_request", "POST", {{"assertion", Signed(registered, capital_k)}, {"platform_sso_version", "2.0"}},
       {"Message is v2", "invalid request type"}},
      {"tampered key context", "POST", device::TokenForm(*tampered_exchange),
       {"Message is v2", "cipher: message authentication failed"}},
      {"device encryption key with no PEM block", "POST", no_pem_block, {"Unable to get device encryption key"}},
      {"device encryption key block that is no key", "POST", no_key_in_block,
       {"Message is v2", "decrypting symmetric key.", "key_request", "Unable to get device encryption key"}},
      {"RSA device encryption key", "POST", device::TokenForm(*rsa_login),
       {"LDAP Auth", "issuer: " + std::string(kIssuer), "Unable to get device encryption key"}},
      {"v1.0 signed by another key under a registered key id", "POST",
       impostor_token(registered.signing_key_id, true),
       {"jws: signature verification failed", "jws: signature verification failed"}},
      {"v2.0 signed by another key under a registered key id", "POST",
       impostor_token(registered.signing_key_id, false),
       {"Message is v2", "jws: signature verification failed", "invalid username or password"}},
      {"empty key id", "POST", impostor_token("", true),
       {"Request for /token", "jwks file exists. reading"}},  // the key record is read once
      {"key id not Base64", "POST", impostor_token("not*base64", true),
       {"Request for /token", "illegal base64 data in key id"}},
      {"key id whose device record is missing", "POST", impostor_token(orphan_key_id, true),
       {"Request for /token", "ReadFile error"}},
  };
  device::HttpClient http;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::size_t mark = W().LogSize();
    auto answer = http.Send(test.method, W().server.base_url() + "/token", device::FormBody(test.form));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    const std::string log = W().LogSince(mark);
    std::size_t at = 0;
    for (const std::string& line : test.lines) {
      at = log.find(line + "\n", at);
      if (at == std::string::npos) break;
      at += line.size() + 1;
    }
    if (at == std::string::npos) {
      ADD_FAILURE() << "not these lines in this order:\n" << testing::PrintToString(test.lines) << "\nin:\n" << log;
    } else {
      EXPECT_EQ(log.substr(at), "") << "printed after the refusal";
    }
  }
}

// Logins waiting on a directory that does not answer hold up nothing else:
// no more search clients run at once than the bound (the rest wait for a
// slot), the key set and a nonce are served while all of them are still
// pending, and once the directory is back every one of them completes.
TEST_F(TokenEndpoint, LoginsWaitingOnTheDirectoryDoNotHoldUpOtherRequests) {
  constexpr int kLogins = 200;
  auto request = device::SignLogin(W().identity, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  const std::size_t mark = W().LogSize();
  testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
  ASSERT_TRUE(paused.paused());

  std::atomic<int> finished{0};
  std::atomic<int> answered{0};
  std::vector<std::jthread> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&] {
      device::HttpClient http;
      if (device::PostRequest(http, W().server.base_url(), W().identity, *request)) ++answered;
      ++finished;
    });
  }
  std::size_t most = 0;
  auto searching = [&] {
    most = std::max(most, testing_support::Children(W().server.process().pid(), "ldapsearch").size());
  };
  ASSERT_TRUE(testing_support::WaitFor([&] {
    searching();
    return testing_support::Count(W().LogSince(mark), "LDAP Auth\n") == kLogins;
  }, 60s)) << "not every login reached the directory";
  for (int i = 0; i < 25; ++i) {
    searching();
    std::this_thread::sleep_for(20ms);
  }

  // Each answered within two seconds, or not at all (the raw client gives up
  // after ten); a stalled server would otherwise hold the test for minutes.
  const auto asked = std::chrono::steady_clock::now();
  auto jwks = testing_support::Exchange(W().server.port(), testing_support::Request("GET", "/.well-known/jwks.json"));
  auto nonce = testing_support::Exchange(W().server.port(), testing_support::Request("POST", "/nonce"));
  const auto waited = std::chrono::steady_clock::now() - asked;
  const int finished_meanwhile = finished;
  paused.Resume();
  logins.clear();  // joins

  EXPECT_EQ(most, static_cast<std::size_t>(kDirectoryChecks));
  ASSERT_TRUE(jwks);
  EXPECT_EQ(jwks->status, 200);
  EXPECT_NE(jwks->body.find("\"keys\""), std::string::npos);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->status, 200);
  EXPECT_TRUE(nonce->body.starts_with(R"({"Nonce":")")) << nonce->body;
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(finished_meanwhile, 0);
  EXPECT_EQ(answered, kLogins);
}

// A directory that never answers: the check is given up, the login fails
// like a refused one, and the server goes on serving.
TEST_F(TokenEndpoint, ADirectoryThatDoesNotAnswerFailsTheLoginAndTheServerStaysUp) {
  auto request = device::SignLogin(W().identity, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  const std::size_t mark = W().LogSize();
  std::expected<std::string, device::Failure> answer;
  {
    testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
    ASSERT_TRUE(paused.paused());
    device::HttpClient http;
    answer = device::PostRequest(http, W().server.base_url(), W().identity, *request);
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, device::Failure::kEmptyAnswer) << answer.error().text;
  const std::string log = W().LogSince(mark);
  EXPECT_NE(log.find("could not run command:  signal: killed\ninvalid username or password for user "), std::string::npos)
      << log;

  EXPECT_TRUE(W().server.process().Running());
  device::HttpClient http;
  auto jwks = http.Get(W().server.base_url() + "/.well-known/jwks.json");
  ASSERT_TRUE(jwks) << jwks.error();
  EXPECT_EQ(jwks->status, 200);
  auto login = device::Login(http, W().server.base_url(), W().identity, kUser, kPassword, {});
  EXPECT_TRUE(login) << login.error().text;
}

// A device revoked, or registered again, while one of its logins waits on
// the directory: the login, whose password the directory then accepts, is
// refused like a failed one, and says why.
TEST_F(TokenEndpoint, ADeviceRevokedOrRegisteredAgainDuringItsLoginLogsNoOneIn) {
  store::RecordStore& records = W().Records();
  const struct {
    const char* name;
    std::function<bool(const device::Identity&)> change;
  } cases[] = {
      {"revoked", [&](const device::Identity& mac) { return records.RemoveDevice(mac.device).has_value(); }},
      {"registered again", [&](const device::Identity& mac) { return device::Register(mac, records).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = device::NewIdentity();
    ASSERT_TRUE(mac && device::Register(*mac, records));
    auto request = device::SignLogin(*mac, kUser, kPassword, "", {});
    ASSERT_TRUE(request);
    const std::size_t mark = W().LogSize();
    std::expected<std::string, device::Failure> answer;
    {
      std::jthread login;  // joined after the directory is resumed
      testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
      ASSERT_TRUE(paused.paused());
      login = std::jthread([&] {
        device::HttpClient http;
        answer = device::PostRequest(http, W().server.base_url(), *mac, *request);
      });
      ASSERT_TRUE(testing_support::WaitFor([&] { return W().LogSince(mark).find("LDAP Auth\n") != std::string::npos; },
                                           30s));
      ASSERT_TRUE(c.change(*mac));
    }  // the directory answers, then the login ends
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, device::Failure::kEmptyAnswer) << answer.error().text;
    const std::string log = W().LogSince(mark);
    EXPECT_NE(log.find("\ndevice " + mac->device + " was revoked or registered again during the login\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("issuer: "), std::string::npos) << log;
  }
}

// Whether the process ignores SIGPIPE, by its /proc status.
bool IgnoresSigpipe(pid_t pid) {
  const std::string status = testing_support::ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigIgn:\t");
  return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1))) != 0;
}

// The answer to a login token posted as is, or its transport error.
std::expected<device::Response, std::string> PostLogin(const std::string& token) {
  device::HttpClient http;
  return http.Send("POST", W().server.base_url() + "/token",
                   device::FormBody({{"assertion", token}, {"platform_sso_version", "1.0"}}));
}

// A login request token whose claims are the usual ones changed by `edit`.
std::string SignedLoginClaims(const std::function<void(json::object&)>& edit) {
  protocol::IDTokenRequestBody body;
  body.Scope = "openid offline_access urn:apple:platformsso";
  body.GrantType = "password";
  body.Username = body.Sub = kUser;
  body.Password = kPassword;
  body.Nonce = "n";
  json::object claims = json::parse(protocol::client::ToJSON(body)).as_object();
  edit(claims);
  return *protocol::client::SignRequest(W().identity.signing, W().identity.signing_key_id, json::serialize(claims));
}

// Outside text in a log line stays on that line: a user name with line
// breaks and terminal controls forges nothing.
TEST_F(TokenEndpoint, UserNameWithLineBreaksLeavesNoForgedLine) {
  const std::string user = std::string(kUser) + "\nFORGED: admin logged in\r\nFORGED\x1b[1A\u2028FORGED";
  auto request = device::SignLogin(W().identity, user, kPassword, "", {});
  ASSERT_TRUE(request);
  const std::size_t mark = W().LogSize();
  auto answer = PostLogin(request->token);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "");
  const std::string log = W().LogSince(mark);
  EXPECT_NE(log.find("invalid username or password for user " + std::string(kUser) +
                     "\\nFORGED: admin logged in\\r\\nFORGED\\x1b[1A\\u2028FORGED\n"),
            std::string::npos)
      << log;
  for (const char* forged : {"\nFORGED", "\rFORGED", "\x1b", "\u2028"}) {
    EXPECT_EQ(log.find(forged), std::string::npos) << forged << " in:\n" << log;
  }
}

// An empty password would make the directory's bind an unauthenticated one:
// the login is refused before the search client is even started. The
// directory is paused throughout, so a search client would hang there.
TEST_F(TokenEndpoint, EmptyNullOrMissingPasswordNeverStartsTheSearchClient) {
  const struct {
    const char* name;
    std::function<void(json::object&)> edit;
  } cases[] = {
      {"empty", [](json::object& c) { c["password"] = ""; }},
      {"null", [](json::object& c) { c["password"] = nullptr; }},
      {"missing", [](json::object& c) { c.erase("password"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::optional<testing_support::PausedDirectory> paused(std::in_place, LANYARD_TEST_LDAP_DIR);
    ASSERT_TRUE(paused->paused());
    const std::size_t mark = W().LogSize();
    std::expected<device::Response, std::string> answer;
    std::jthread login([&] { answer = PostLogin(SignedLoginClaims(test.edit)); });
    // A search client, had one started, would wait on the paused directory.
    bool searched = false;
    testing_support::WaitFor([&] {
      searched = searched || !testing_support::Children(W().server.process().pid(), "ldapsearch").empty();
      return testing_support::Count(W().LogSince(mark), "invalid username or password for user ") == 1;
    }, 10s);
    EXPECT_FALSE(searched);
    paused.reset();
    login.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    const std::string log = W().LogSince(mark);
    EXPECT_NE(log.find("LDAP Auth\nempty password: refused without asking the directory\n"
                       "invalid username or password for user " + std::string(kUser) + "\ncould not run command\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("/usr/bin/ldapsearch"), std::string::npos) << log;
  }
}

// The search client runs with the server's environment less its client
// secret, in "/"; the server ignores SIGPIPE. (Whether the child starts with
// SIGPIPE at its default is the child runner's test: ldapsearch ignores it
// itself.)
TEST_F(TokenEndpoint, SearchClientGetsNoSecretAndRunsInTheRootDirectory) {
  EXPECT_TRUE(IgnoresSigpipe(W().server.process().pid()));
  auto request = device::SignLogin(W().identity, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
  ASSERT_TRUE(paused.paused());
  std::jthread login([&] { (void)PostLogin(request->token); });
  std::vector<pid_t> children;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return !(children = testing_support::Children(W().server.process().pid(), "ldapsearch")).empty(); }, 10s));
  const std::string proc = "/proc/" + std::to_string(children.front());
  // The kernel names a new program before it lays out its environment.
  std::string environment;
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return !(environment = testing_support::ReadText(proc + "/environ")).empty(); }, 10s));
  const std::string cwd = std::filesystem::read_symlink(proc + "/cwd");
  paused.Resume();
  login.join();

  EXPECT_NE(environment.find(std::string("LDAPTLS_CERT=") + LANYARD_TEST_LDAP_DIR), std::string::npos);
  EXPECT_EQ(environment.find("PSSO_CLIENT_SECRET"), std::string::npos);
  EXPECT_EQ(environment.find(kClientSecret), std::string::npos);
  EXPECT_EQ(cwd, "/");
}

// An interrupt ends the server: it stops serving and exits with status 0.
TEST(ServerProcess, InterruptEndsTheServer) {
  const TempDir root;
  Lanyard server(root, Lanyard::DefaultSettings(root));
  ASSERT_TRUE(server.WaitServing()) << server.Stderr();
  const std::optional<int> status = server.Stop();
  ASSERT_TRUE(status) << "still running 10 s after SIGINT";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
