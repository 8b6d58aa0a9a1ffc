// The token endpoint in process: requests built as a Mac builds them (the
// device tool's library), records and signing keys in memory, a directory
// checker of the test's own; the audit log in a scratch directory of the
// build's (LANYARD_TOKEN_TEST_DIR).
#include "pkg/handlers/token.h"

#include "pkg/base/clock.h"
#include "pkg/base/tests/capture.h"
#include "protocol/aes_gcm.h"
#include "pkg/store/memory_record_store.h"
#include "pkg/store/memory_signing_keys.h"
#include "protocol/base64.h"
#include "protocol/client/assertion_writer.h"
#include "protocol/client/request_writer.h"
#include "protocol/client/response_reader.h"
#include "protocol/jws.h"
#include "protocol/responses.h"
#include "protocol/signing_key.h"
#include "tests/support/scratch_dir.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace handlers {
namespace {

namespace json = boost::json;
using base::Error;

constexpr char kIssuer[] = "https://idp.example";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "alice-correct-horse";
// A directory of this process's own: CTest runs the tests of this program
// as processes side by side.
const std::string kState = LANYARD_TOKEN_TEST_DIR "/state-" + std::to_string(::getpid());

// Accepts alice's password and refuses every other; `answer`, when set,
// decides instead. Counts its calls.
class FakeChecker final : public directory::Checker {
 public:
  base::Result<directory::User> Check(std::string_view username, std::string_view password) override {
    ++calls;
    if (answer) return answer(username, password);
    if (username == kUser && password == kPassword) return directory::User{std::string(username), std::nullopt};
    return std::unexpected(Error{Error::kRefused, "could not run command"});
  }

  std::function<base::Result<directory::User>(std::string_view, std::string_view)> answer;
  std::atomic<int> calls{0};
};

// The records in memory, where a test may make reading a device or key
// record fail.
class Records final : public store::RecordStore {
 public:
  store::Result<store::KeyID> FindKey(std::string_view key_id) const override {
    if (auto fault = key_faults.find(std::string(key_id)); fault != key_faults.end()) {
      return std::unexpected(fault->second);
    }
    return memory.FindKey(key_id);
  }
  store::Result<store::Device> LoadDevice(std::string_view device) const override {
    if (auto fault = device_faults.find(std::string(device)); fault != device_faults.end()) {
      return std::unexpected(fault->second);
    }
    return memory.LoadDevice(device);
  }
  store::Result<store::SavedDevice> SaveDevice(const store::Device& device, std::span<const store::KeyID> keys,
                                               const std::function<void()>& device_saved = {}) override {
    return memory.SaveDevice(device, keys, device_saved);
  }
  store::Result<store::SavedDevice> RegisterDevice(const store::Device& device, std::span<const store::KeyID> keys,
                                                   const std::function<void()>& device_saved = {}) override {
    return memory.RegisterDevice(device, keys, device_saved);
  }
  store::Result<std::vector<std::string>> ListDevices() const override { return memory.ListDevices(); }
  store::Result<std::vector<store::KeyID>> KeysOf(std::string_view device) const override {
    return memory.KeysOf(device);
  }
  store::Result<std::vector<std::string>> RemoveDevice(std::string_view device) override {
    return memory.RemoveDevice(device);
  }
  store::Result<void> PutNonce(const store::Nonce& record) override { return memory.PutNonce(record); }
  std::size_t DeleteExpiredNonces(std::int64_t now) override { return memory.DeleteExpiredNonces(now); }
  std::size_t NonceCount() override { return memory.NonceCount(); }
  std::expected<void, std::chrono::seconds> TakeNonceBudget(std::string_view remote_addr) override {
    return memory.TakeNonceBudget(remote_addr);
  }
  store::Result<store::NonceUse> ConsumeNonce(std::string_view nonce, std::int64_t now) override {
    return memory.ConsumeNonce(nonce, now);
  }
  store::Result<void> PutRefreshToken(const store::RefreshToken& token) override {
    return memory.PutRefreshToken(token);
  }
  store::Result<store::RefreshOutcome> UseRefreshToken(const store::RefreshRequest& request) override {
    return memory.UseRefreshToken(request);
  }
  store::Result<std::vector<store::RefreshToken>> RefreshTokensOf(std::string_view user) const override {
    return memory.RefreshTokensOf(user);
  }
  store::Result<std::size_t> RevokeRefreshFamilies(store::RefreshOwner owner, std::string_view id) override {
    return memory.RevokeRefreshFamilies(owner, id);
  }
  std::size_t DeleteExpiredRefreshTokens(std::int64_t now) override { return memory.DeleteExpiredRefreshTokens(now); }

  bool MayWait() const override { return may_wait; }
  bool Holds(std::string_view key_id) const override { return !may_wait || held.contains(std::string(key_id)); }

  store::MemoryRecordStore memory;
  bool may_wait = false;         // as records in a database
  std::set<std::string> held;    // key ids whose records are held, when may_wait
  std::map<std::string, store::Error> key_faults;     // by key id
  std::map<std::string, store::Error> device_faults;  // by device id
};

// What one request came to.
struct Served {
  httpd::ResponseWriter answer;
  std::string printed;
  std::optional<json::object> audit;  // the line the request added to the trail
};

// An endpoint over records and signing keys of its own in memory, with one
// registered Mac and the audit log in the scratch directory; made afresh for
// each test or case.
class Bench {
 public:
  Bench() {
    EXPECT_EQ(state_.refusal(), "");
    auto log = audit::Log::Open(kState + "/audit.log");
    EXPECT_TRUE(log) << log.error();
    if (log) {
      trail_.emplace(std::move(*log), [](std::string_view failure) { ADD_FAILURE() << failure; });
    } else {
      trail_.emplace();
    }
    endpoint_.emplace(kIssuer, records_, signing_keys_, checker_, *trail_, counts_);
    auto identity = device::NewIdentity();
    EXPECT_TRUE(identity) << identity.error();
    mac_ = *std::move(identity);
    Register(mac_);
  }

  // Saves the records that a registration of `identity` writes.
  void Register(const device::Identity& identity) {
    const std::string signing = *device::PublicKeyPEM(identity.signing);
    const store::Device device{identity.device, "pssodevice", signing, *device::PublicKeyPEM(identity.encryption),
                               protocol::Base64Std(std::string(32, '\x07')), 1, "", ""};
    const store::KeyID keys[] = {{identity.signing_key_id, identity.device, 1, signing},
                                {identity.encryption_key_id, identity.device, 1, signing}};
    EXPECT_TRUE(records_.SaveDevice(device, keys));
  }

  // From now on the endpoint takes passwords sealed to `encryption_keys_`
  // (the requests here name no nonce the store handed out).
  void TakeEncryptedPasswords() {
    TokenOptions options{.nonce_check = false};
    options.encrypted.keys = &encryption_keys_;
    endpoint_.emplace(kIssuer, records_, signing_keys_, checker_, *trail_, counts_, options);
  }

  // A login of `mac_` whose password is the assertion `assertion`, with the
  // request's nonce `nonce` and request_nonce "request-nonce".
  device::SignedRequest AssertedLogin(const std::string& assertion, const std::string& nonce = "outer-nonce") {
    protocol::IDTokenRequestBody body;
    body.JWECrypto = {"ECDH-ES", "A256GCM", protocol::Base64URL("party v info")};
    body.Nonce = nonce;
    body.RequestNonce = "request-nonce";
    body.Scope = "openid offline_access urn:apple:platformsso";
    body.GrantType = protocol::kJWTBearerGrant;
    body.Sub = body.Username = kUser;
    body.ClientID = body.Iss = "lanyard-device";
    body.Assertion = assertion;
    auto token = protocol::client::SignRequest(mac_.signing, mac_.signing_key_id, protocol::client::ToJSON(body));
    EXPECT_TRUE(token);
    return {token.value_or(""), "1.0", "party v info", nonce};
  }

  // Claims that agree with AssertedLogin's request.
  static protocol::AssertionClaims GoodClaims() {
    const std::int64_t now = base::Now();
    return {.Aud = "lanyard-device", .Iat = now, .Exp = now + 300, .Iss = kUser, .Sub = kUser,
            .Nonce = "outer-nonce", .Scope = "openid", .Password = kPassword, .RequestNonce = "request-nonce"};
  }

  // Rewrites the device record of `identity` through `edit`.
  void EditDevice(const device::Identity& identity, const std::function<void(store::Device&)>& edit) {
    auto device = records_.LoadDevice(identity.device);
    ASSERT_TRUE(device);
    edit(*device);
    EXPECT_TRUE(records_.SaveDevice(*device, {}));
  }

  Served Post(const std::string& body, const std::string& method = "POST") {
    httpd::Request r;
    r.method = method;
    r.target = r.path = "/token";
    r.header.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
    r.body = body;
    r.remote_addr = "192.0.2.7:50112";
    const std::size_t lines_before = AuditLines().size();
    Served served;
    base::StdoutCapture out;
    endpoint_->Handler()(served.answer, r);
    served.printed = out.Take();
    const std::vector<std::string> lines = AuditLines();
    if (lines.size() == lines_before + 1) served.audit = json::parse(lines.back()).as_object();
    EXPECT_LE(lines.size(), lines_before + 1);
    return served;
  }

  Served Post(const device::SignedRequest& request) {
    return Post("assertion=" + request.token + "&platform_sso_version=" + request.version);
  }

  // A nonce as the nonce route hands it out: stored, live for 300 s.
  std::string Nonce() {
    std::string nonce = protocol::Base64Std(*protocol::RandomBytes(32));
    EXPECT_TRUE(records_.PutNonce({nonce, "nonce", base::Now() + 300, "", ""}));
    return nonce;
  }

  device::SignedRequest Login(const device::Identity& identity, std::string_view password = kPassword) {
    auto login = device::SignLogin(identity, kUser, password, Nonce(), {});
    EXPECT_TRUE(login) << login.error().text;
    return *login;
  }

  std::vector<std::string> AuditLines() const {
    std::ifstream in(kState + "/audit.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The logins counted so far, by result.
  std::map<std::string, std::uint64_t> Counted() const {
    return {{"ok", counts_.ok.Value()},
            {"wrong_password", counts_.wrong_password.Value()},
            {"unknown_key", counts_.unknown_key.Value()},
            {"bad_request", counts_.bad_request.Value()},
            {"error", counts_.error.Value()}};
  }

  testing_support::ScratchDir state_{kState};
  Records records_;
  store::MemorySigningKeys signing_keys_;
  store::MemorySigningKeys encryption_keys_{store::KeyUse::kEncryption};
  FakeChecker checker_;
  std::optional<audit::Trail> trail_;
  LoginCounts counts_;
  std::optional<TokenEndpoint> endpoint_;
  device::Identity mac_;
};

class TokenEndpointTest : public ::testing::Test, public Bench {};

// The text member `key` of `object`, or "(none)".
std::string Text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "(none)";
}

// The JSON object that `jwe` opens to with the device's encryption key.
json::object Opened(const std::string& jwe, const device::Identity& identity,
                    const device::SignedRequest& request) {
  auto opened = protocol::client::OpenResponse(jwe, identity.encryption, request.party_v_info);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return {};
  return json::parse(opened->plaintext).as_object();
}

// The claims of the ID token in a login's answer.
json::object IDTokenClaims(const Served& served, const device::Identity& identity, const device::SignedRequest& login) {
  const json::object body = Opened(served.answer.body(), identity, login);
  if (!body.contains("id_token")) return {};
  auto token = protocol::ParseJWS(body.at("id_token").as_string());
  if (!token) return {};
  return json::parse(token->payload).as_object();
}

// A checker that reads groups decides the answer's groups: the requested
// names the user is in. One that does not keeps the fixed two, whatever the
// request asks.
TEST_F(TokenEndpointTest, LoginAnswersTheRequestedGroupsTheDirectoryNames) {
  // The logins here name no nonce the store handed out.
  endpoint_.emplace(kIssuer, records_, signing_keys_, checker_, *trail_, counts_, TokenOptions{.nonce_check = false});
  const auto login_asking = [&](std::vector<std::string> groups) {
    device::RequestOptions options;
    options.groups = std::move(groups);
    auto login = device::SignLogin(mac_, kUser, kPassword, "request-nonce", options);
    EXPECT_TRUE(login);
    return *login;
  };
  const auto groups_of = [&](const device::SignedRequest& login) {
    const Served served = Post(login);
    return IDTokenClaims(served, mac_, login)["groups"];
  };
  const device::SignedRequest asking = login_asking({"software-install", "admins", "psso-standard-users", "Staff"});
  EXPECT_EQ(groups_of(asking), json::parse(R"(["software-install","psso-standard-users"])"));

  checker_.answer = [](std::string_view username, std::string_view) -> base::Result<directory::User> {
    return directory::User{std::string(username), std::vector<std::string>{"staff", "Admins", "Unasked"}};
  };
  EXPECT_EQ(groups_of(asking), json::parse(R"(["admins","Staff"])"));
  EXPECT_EQ(groups_of(login_asking({})), json::array());
  checker_.answer = [](std::string_view username, std::string_view) -> base::Result<directory::User> {
    return directory::User{std::string(username), std::vector<std::string>()};
  };
  EXPECT_EQ(groups_of(asking), json::array());
}

// With encrypted passwords on, a jwt-bearer login's password comes from its
// assertion, sealed to the current or the previous encryption key; the
// answer is the ordinary login answer. Nothing of the assertion is logged.
TEST_F(TokenEndpointTest, EncryptedPasswordLogsInWithTheCurrentOrThePreviousKey) {
  TakeEncryptedPasswords();
  auto first = encryption_keys_.Current();
  ASSERT_TRUE(first);
  const auto sealed_to = [&](const protocol::SigningKey& record) {
    auto jwe = protocol::client::SealAssertion(GoodClaims(), *record.PrivateKey(), "APPLEEMBEDDED");
    EXPECT_TRUE(jwe) << jwe.error();
    return AssertedLogin(*jwe);
  };
  const device::SignedRequest login = sealed_to(*first);
  Served served = Post(login);
  ASSERT_FALSE(served.answer.body().empty()) << served.printed;
  EXPECT_EQ(Text(IDTokenClaims(served, mac_, login), "sub"), kUser);
  EXPECT_EQ(Text(*served.audit, "result"), "ok");
  EXPECT_EQ(served.printed.find(kPassword), std::string::npos);

  ASSERT_TRUE(encryption_keys_.Stage());
  ASSERT_TRUE(encryption_keys_.Activate());
  auto second = encryption_keys_.Current();
  ASSERT_TRUE(second);
  EXPECT_NE(second->KID, first->KID);
  for (const protocol::SigningKey* record : {&*first, &*second}) {
    const Served again = Post(sealed_to(*record));
    EXPECT_FALSE(again.answer.body().empty()) << again.printed;
  }
  ASSERT_TRUE(encryption_keys_.Retire());
  const Served retired = Post(sealed_to(*first));
  EXPECT_TRUE(retired.answer.body().empty());
  EXPECT_NE(retired.printed.find("embedded assertion: no encryption key of kid " + first->KID), std::string::npos)
      << retired.printed;
}

// Each check of an assertion against its request, and the line that names
// it; a refused assertion never reaches the directory.
TEST_F(TokenEndpointTest, EncryptedPasswordRefusals) {
  TakeEncryptedPasswords();
  auto record = encryption_keys_.Current();
  ASSERT_TRUE(record);
  const protocol::Key key = *record->PrivateKey();
  const std::int64_t now = base::Now();
  using Claims = protocol::AssertionClaims;
  const auto with = [](std::function<void(Claims&)> edit) {
    Claims claims = GoodClaims();
    edit(claims);
    return claims;
  };
  // An apv whose nonce is not the claims' own.
  const std::string point = *protocol::P256PublicPoint(key);
  const std::string other_apv = protocol::client::AssertionAPV("APPLEEMBEDDED", point, "another-nonce");
  const std::string mismatched_apv =
      *protocol::SealCompactJWE(protocol::client::ToJSON(GoodClaims()), key,
                                {.type = protocol::kEmbeddedAssertionType, .key_id = record->KID},
                                protocol::Base64URL(other_apv), other_apv);
  const struct {
    std::string assertion;
    const char* line;  // nullptr: accepted
  } cases[] = {
      {*protocol::client::SealAssertion(GoodClaims(), key, "APPLEEMBEDDED"), nullptr},
      {*protocol::client::SealAssertion(with([&](Claims& c) { c.Iat = now + 50; }), key, "APPLEEMBEDDED"), nullptr},
      {*protocol::client::SealAssertion(GoodClaims(), *protocol::GenerateP256Key(), "APPLEEMBEDDED"),
       "embedded assertion: no encryption key of kid "},
      {*protocol::client::SealAssertion(GoodClaims(), key, "OTHERPREFIX"),
       "embedded assertion: apv prefix is not APPLEEMBEDDED"},
      {mismatched_apv, "embedded assertion: request_nonce is not the one its apv carries"},
      {*protocol::client::SealAssertion(with([](Claims& c) { c.RequestNonce = "stale-nonce"; }), key, "APPLEEMBEDDED"),
       "embedded assertion: request_nonce is not the login request's"},
      {*protocol::client::SealAssertion(with([](Claims& c) { c.Sub = "mallory"; }), key, "APPLEEMBEDDED"),
       "embedded assertion: sub is not the login request's user"},
      {*protocol::client::SealAssertion(with([](Claims& c) { c.Aud = "another-tenant"; }), key, "APPLEEMBEDDED"),
       "embedded assertion: aud is not lanyard-device"},
      {*protocol::client::SealAssertion(with([&](Claims& c) { c.Iat = now + 120; }), key, "APPLEEMBEDDED"),
       "embedded assertion: iat lies in the future"},
      {*protocol::client::SealAssertion(with([&](Claims& c) { c.Exp = now - 1; }), key, "APPLEEMBEDDED"),
       "embedded assertion: expired"},
      {*protocol::client::SealAssertion(with([](Claims& c) { c.Nonce = "another-nonce"; }), key, "APPLEEMBEDDED"),
       "embedded assertion: nonce is not the login request's"},
      {"not.a.jwe", "embedded assertion: not a compact JWE"},
      {"", "embedded assertion: not a compact JWE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "accepted");
    const int calls = checker_.calls.load();
    const Served served = Post(AssertedLogin(c.assertion));
    ASSERT_TRUE(served.audit);
    EXPECT_EQ(served.printed.find(kPassword), std::string::npos);
    if (c.line == nullptr) {
      EXPECT_FALSE(served.answer.body().empty()) << served.printed;
      EXPECT_EQ(Text(*served.audit, "result"), "ok");
      continue;
    }
    EXPECT_TRUE(served.answer.body().empty());
    EXPECT_EQ(Text(*served.audit, "result"), "bad_request");
    EXPECT_NE(served.printed.find(std::string("\n") + c.line), std::string::npos) << served.printed;
    EXPECT_EQ(checker_.calls.load(), calls);
  }
}

// Off, a jwt-bearer login is read as any other: it has no password, which
// the directory refuses, and the assertion is not looked at.
TEST_F(TokenEndpointTest, EncryptedPasswordOffRefusesAssertionLoginsAsWithoutPassword) {
  endpoint_.emplace(kIssuer, records_, signing_keys_, checker_, *trail_, counts_, TokenOptions{.nonce_check = false});
  auto record = encryption_keys_.Current();
  ASSERT_TRUE(record);
  const Served served =
      Post(AssertedLogin(*protocol::client::SealAssertion(GoodClaims(), *record->PrivateKey(), "APPLEEMBEDDED")));
  EXPECT_TRUE(served.answer.body().empty());
  EXPECT_EQ(Text(*served.audit, "result"), "wrong_password");
  EXPECT_EQ(served.printed.find("embedded assertion"), std::string::npos);
}

TEST_F(TokenEndpointTest, LoginAnswersAnIDTokenForTheCheckedUserSignedWithTheServiceKey) {
  const device::SignedRequest login = Login(mac_);
  const Served served = Post(login);

  ASSERT_FALSE(served.answer.body().empty()) << served.printed;
  EXPECT_EQ(served.answer.header()[boost::beast::http::field::content_type], protocol::kLoginResponseContentType);
  EXPECT_EQ(checker_.calls.load(), 1);
  const json::object body = Opened(served.answer.body(), mac_, login);
  EXPECT_EQ(protocol::DecodeBase64URL(Text(body, "refresh_token")).value_or("").size(), 32u);
  EXPECT_EQ(body.at("refresh_token_expires_in"), 60000);
  EXPECT_EQ(Text(body, "token_type"), "Bearer");

  auto record = signing_keys_.Current();
  ASSERT_TRUE(record);
  auto service_key = record->PrivateKey();
  ASSERT_TRUE(service_key);
  auto id_token = protocol::ParseJWS(body.at("id_token").as_string());
  ASSERT_TRUE(id_token);
  EXPECT_EQ(id_token->signatures.front().header.KeyID, record->KID);
  auto payload = protocol::VerifyJWS(*id_token, *service_key);
  ASSERT_TRUE(payload) << payload.error();
  const json::object claims = json::parse(*payload).as_object();
  EXPECT_EQ(Text(claims, "iss"), kIssuer);
  EXPECT_EQ(Text(claims, "aud"), "lanyard-device");
  EXPECT_EQ(Text(claims, "sub"), kUser);
  EXPECT_EQ(Text(claims, "upn"), kUser);
  EXPECT_EQ(Text(claims, "nonce"), login.nonce);
  EXPECT_EQ(claims.at("groups"), json::value(json::array({"software-install", "psso-standard-users"})));
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600 + 60) << "iat back-dated 60 s";

  ASSERT_TRUE(served.audit);
  EXPECT_EQ(Text(*served.audit, "event"), "login");
  EXPECT_EQ(Text(*served.audit, "result"), "ok");
  EXPECT_EQ(Text(*served.audit, "user"), kUser);
  EXPECT_EQ(Text(*served.audit, "device_id"), mac_.device);
  EXPECT_EQ(Text(*served.audit, "key_id"), mac_.signing_key_id);
  EXPECT_EQ(Text(*served.audit, "client"), "192.0.2.7:50112");
  EXPECT_EQ(Counted()["ok"], 1u);
  EXPECT_EQ(served.printed.find(kPassword), std::string::npos);
  EXPECT_NE(served.printed.find("\nissuer: https://idp.example\n"), std::string::npos) << served.printed;
}

// The service key is read on every request: once a rotation has made
// another key current, it signs the next login, with its own key id.
TEST_F(TokenEndpointTest, ALoginIsSignedWithTheCurrentServiceKey) {
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_TRUE(signing_keys_.Stage());
      ASSERT_TRUE(signing_keys_.Activate());
      ASSERT_TRUE(signing_keys_.Retire());
    }
    auto replacement = signing_keys_.Current();
    ASSERT_TRUE(replacement);
    const device::SignedRequest login = Login(mac_);
    const Served served = Post(login);
    ASSERT_FALSE(served.answer.body().empty()) << served.printed;
    auto id_token = protocol::ParseJWS(Opened(served.answer.body(), mac_, login).at("id_token").as_string());
    ASSERT_TRUE(id_token);
    EXPECT_EQ(id_token->signatures.front().header.KeyID, replacement->KID);
    EXPECT_TRUE(protocol::VerifyJWS(*id_token, *replacement->PrivateKey()));
  }
}

TEST_F(TokenEndpointTest, KeyRequestThenKeyExchangeAgreeOnTheSecret) {
  auto request = device::SignKeyRequest(mac_, kUser, Nonce(), {});
  ASSERT_TRUE(request);
  const Served requested = Post(*request);
  ASSERT_FALSE(requested.answer.body().empty()) << requested.printed;
  const json::object context = Opened(requested.answer.body(), mac_, *request);
  ASSERT_TRUE(context.contains("certificate"));
  ASSERT_TRUE(context.contains("key_context"));
  ASSERT_TRUE(requested.audit);
  EXPECT_EQ(Text(*requested.audit, "event"), "key_request");
  EXPECT_EQ(Text(*requested.audit, "result"), "ok");
  EXPECT_EQ(Text(*requested.audit, "user"), kUser);

  // The certificate's key is the one sealed in the key context: an exchange
  // with it answers the ECDH secret of that key and ours.
  auto certificate = protocol::DecodeBase64URL(context.at("certificate").as_string());
  ASSERT_TRUE(certificate);
  auto summary = device::CertificateSummary(*certificate);
  ASSERT_TRUE(summary);
  auto own = protocol::GenerateP256Key();
  ASSERT_TRUE(own);
  auto exchange = device::SignKeyExchange(mac_, kUser, Nonce(), std::string(context.at("key_context").as_string()),
                                          *protocol::P256PublicPoint(*own), {});
  ASSERT_TRUE(exchange);
  const Served exchanged = Post(*exchange);
  ASSERT_FALSE(exchanged.answer.body().empty()) << exchanged.printed;
  const json::object secret = Opened(exchanged.answer.body(), mac_, *exchange);
  ASSERT_TRUE(secret.contains("key"));
  EXPECT_FALSE(secret.at("key").as_string().empty());
  ASSERT_TRUE(exchanged.audit);
  EXPECT_EQ(Text(*exchanged.audit, "event"), "key_exchange");
  EXPECT_EQ(Text(*exchanged.audit, "result"), "ok");
  EXPECT_EQ(checker_.calls.load(), 0);
  EXPECT_EQ(Counted()["ok"], 0u);  // key requests are not logins
}

// The form a Mac posts for `request`, with another version when given.
std::string Form(const device::SignedRequest& request, std::string version = "") {
  return "assertion=" + request.token + "&platform_sso_version=" + (version.empty() ? request.version : version);
}

// A login form whose token carries the claims `claims`, signed with `key`
// and naming `key_id`.
std::string SignedWith(const protocol::Key& key, const std::string& key_id,
                       std::string_view claims = R"({"username":"alice","password":"alice-correct-horse"})",
                       std::string_view version = "1.0") {
  auto token = protocol::client::SignRequest(key, key_id, claims);
  EXPECT_TRUE(token) << token.error();
  return "assertion=" + token.value_or("") + "&platform_sso_version=" + std::string(version);
}

// Every refusal is the same answer (200, empty body); the log says why, the
// trail records the event as far as it is known, the result and what the
// request showed of whom it was for, and a login is counted by that result.
TEST(TokenEndpoint, RefusalsAnswerEmptyAndSayWhyInTheLogTheTrailAndTheCounts) {
  struct Case {
    const char* name;
    // Arranges the records and returns the form to post.
    std::function<std::string(Bench&)> request;
    // What is logged after the request's first line; "<device>" stands for
    // the Mac's device id.
    const char* log;
    const char* event;
    const char* result;
    const char* user;   // as recorded; empty until the token verified
    bool device_named;  // whether the trail names a device
  };
  const Case cases[] = {
      {"malformed token", [](Bench&) { return std::string("assertion=not.a.token&platform_sso_version=1.0"); },
       "jws: protected header is not base64url\n", "login", "bad_request", "", false},
      {"no token", [](Bench&) { return std::string("platform_sso_version=1.0"); },
       "jws: compact token must have three parts\n", "login", "bad_request", "", false},
      {"no key id", [](Bench& t) { return SignedWith(t.mac_.signing, ""); }, "", "login", "bad_request", "", false},
      {"key id not Base64", [](Bench& t) { return SignedWith(t.mac_.signing, "not base64!"); },
       "illegal base64 data in key id\n", "login", "bad_request", "", false},
      {"unknown key id", [](Bench& t) { return SignedWith(t.mac_.signing, protocol::Base64Std("no such key")); },
       "error opening file in ReadFile\n", "login", "unknown_key", "", false},
      {"key record unreadable",
       [](Bench& t) {
         t.records_.key_faults[t.mac_.signing_key_id] = {store::Error::kUnreadable, "key record unreadable"};
         return Form(t.Login(t.mac_));
       },
       "key record unreadable\n", "login", "error", "", false},
      {"bad signature",
       [](Bench& t) { return SignedWith(device::NewIdentity()->signing, t.mac_.signing_key_id); },
       "jws: signature verification failed\njws: signature verification failed\n", "login", "bad_request", "", true},
      {"key id of another device",
       [](Bench& t) {
         auto other = device::NewIdentity();
         t.Register(*other);
         return SignedWith(t.mac_.signing, other->signing_key_id);
       },
       "jws: signature verification failed\njws: signature verification failed\n", "login", "bad_request", "", true},
      {"device record missing",
       [](Bench& t) {
         t.records_.device_faults[t.mac_.device] = {store::Error::kMissing, "no device"};
         return Form(t.Login(t.mac_));
       },
       "ReadFile error\n", "login", "unknown_key", "", true},
      {"device record unreadable",
       [](Bench& t) {
         t.records_.device_faults[t.mac_.device] = {store::Error::kUnreadable, "cannot read"};
         return Form(t.Login(t.mac_));
       },
       "ReadFile error\n", "login", "error", "", true},
      {"device record malformed",
       [](Bench& t) {
         t.records_.device_faults[t.mac_.device] = {store::Error::kMalformed, "not JSON"};
         return Form(t.Login(t.mac_));
       },
       "Unmarshal error\n", "login", "error", "", true},
      {"key record without a key",
       [](Bench& t) {
         const store::KeyID key{t.mac_.signing_key_id, t.mac_.device, 1, ""};
         auto device = t.records_.LoadDevice(t.mac_.device);
         EXPECT_TRUE(t.records_.SaveDevice(*device, std::span(&key, 1)));
         return Form(t.Login(t.mac_));
       },
       "bad conversion to key id\n", "login", "error", "", false},
      {"device encryption key not a key",
       [](Bench& t) {
         t.EditDevice(t.mac_, [](store::Device& d) { d.EncryptionKey = "no key here"; });
         return Form(t.Login(t.mac_));
       },
       "Unable to get device encryption key\n", "login", "error", "", true},
      {"wrong password", [](Bench& t) { return Form(t.Login(t.mac_, "alice-wrong-horse")); },
       "invalid username or password for user alice\ncould not run command\n", "login", "wrong_password", "alice",
       true},
      {"empty password", [](Bench& t) { return Form(t.Login(t.mac_, "")); },
       "invalid username or password for user alice\ncould not run command\n", "login", "wrong_password", "alice",
       true},
      {"directory unavailable",
       [](Bench& t) {
         t.checker_.answer = [](std::string_view, std::string_view) -> base::Result<directory::User> {
           return std::unexpected(Error{Error::kUnavailable, "could not run command"});
         };
         return Form(t.Login(t.mac_));
       },
       "invalid username or password for user alice\ncould not run command\n", "login", "wrong_password", "alice",
       true},
      {"device revoked while the directory checked",
       [](Bench& t) {
         t.checker_.answer = [&t](std::string_view username, std::string_view) -> base::Result<directory::User> {
           EXPECT_TRUE(t.records_.RemoveDevice(t.mac_.device));
           return directory::User{std::string(username), std::nullopt};
         };
         return Form(t.Login(t.mac_));
       },
       "device <device> was revoked or registered again during the login\n",
       "login", "unknown_key", "alice", true},
      {"unsupported version", [](Bench& t) { return Form(t.Login(t.mac_), "3.0"); }, "invalid PSSO version\n",
       "token", "bad_request", "", true},
      {"no version", [](Bench& t) { return "assertion=" + t.Login(t.mac_).token; }, "invalid PSSO version\n",
       "token", "bad_request", "", true},
      {"login token sent as version 2.0", [](Bench& t) { return Form(t.Login(t.mac_), "2.0"); },
       "Message is v2\ndecrypting symmetric key.\ninvalid request type\n", "token", "bad_request", "alice", true},
      {"unsupported request type",
       [](Bench& t) {
         return SignedWith(t.mac_.signing, t.mac_.signing_key_id, R"({"request_type":"refresh","username":"alice"})",
                           "2.0");
       },
       "Message is v2\ndecrypting symmetric key.\ninvalid request type\n", "token", "bad_request", "alice", true},
      {"key request signed by another key",
       [](Bench& t) {
         return SignedWith(device::NewIdentity()->signing, t.mac_.signing_key_id,
                           R"({"request_type":"key_request","username":"alice"})", "2.0");
       },
       "Message is v2\njws: signature verification failed\ninvalid username or password\n", "token", "bad_request", "",
       true},
      {"key exchange key not Base64",
       [](Bench& t) {
         t.EditDevice(t.mac_, [](store::Device& d) { d.KeyExchangeKey = "!!"; });
         return Form(*device::SignKeyRequest(t.mac_, kUser, t.Nonce(), {}));
       },
       "Message is v2\ndecrypting symmetric key.\nillegal base64 data in key exchange key\n", "token", "error",
       "alice", true},
      {"key exchange with a forged key context",
       [](Bench& t) {
         auto own = protocol::GenerateP256Key();
         return Form(*device::SignKeyExchange(t.mac_, kUser, t.Nonce(), protocol::Base64URL(std::string(60, 'x')),
                                              *protocol::P256PublicPoint(*own), {}));
       },
       "Message is v2\ndecrypting symmetric key.\ncipher: message authentication failed\n", "key_exchange",
       "bad_request", "alice", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    const Served served = t.Post(c.request(t));
    EXPECT_EQ(served.answer.status(), boost::beast::http::status::ok);
    EXPECT_EQ(served.answer.body(), "");
    EXPECT_EQ(served.answer.header().count(boost::beast::http::field::content_type), 0u);

    std::string log = c.log;
    if (const auto at = log.find("<device>"); at != std::string::npos) log.replace(at, 8, t.mac_.device);
    EXPECT_EQ(served.printed, "Request for /token\n" + log);

    ASSERT_TRUE(served.audit);
    EXPECT_EQ(Text(*served.audit, "event"), c.event);
    EXPECT_EQ(Text(*served.audit, "result"), c.result);
    EXPECT_EQ(Text(*served.audit, "user"), c.user);
    EXPECT_EQ(Text(*served.audit, "device_id").empty(), !c.device_named);
    const bool login = std::string_view(c.event) == "login";
    std::map<std::string, std::uint64_t> counted = {
        {"ok", 0}, {"wrong_password", 0}, {"unknown_key", 0}, {"bad_request", 0}, {"error", 0}};
    if (login) counted[c.result] = 1;
    EXPECT_EQ(t.Counted(), counted);
  }
}

// Records that can't be reached now (a database that is down) leave the
// request unanswered: 503 with Retry-After, never an empty 200 that a Mac
// takes for a refusal, recorded as "unavailable" and counted as an error.
TEST(TokenEndpoint, RecordsOutOfReachAnswer503WithRetryAfter) {
  const struct {
    const char* name;
    std::function<void(Bench&)> arrange;
  } cases[] = {
      {"key record", [](Bench& t) { t.records_.key_faults[t.mac_.signing_key_id] = {Error::kUnavailable, "gone"}; }},
      {"device record", [](Bench& t) { t.records_.device_faults[t.mac_.device] = {Error::kUnavailable, "gone"}; }},
      {"records gone while the directory checked",
       [](Bench& t) {
         t.checker_.answer = [&t](std::string_view username, std::string_view) -> base::Result<directory::User> {
           t.records_.device_faults[t.mac_.device] = {Error::kUnavailable, "gone"};
           return directory::User{std::string(username), std::nullopt};
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    c.arrange(t);
    const Served served = t.Post(Form(t.Login(t.mac_)));
    EXPECT_EQ(served.answer.status(), boost::beast::http::status::service_unavailable);
    EXPECT_EQ(served.answer.header()[boost::beast::http::field::retry_after], "5");
    EXPECT_EQ(served.answer.header()[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(served.printed.ends_with("gone\n")) << served.printed;
    ASSERT_TRUE(served.audit);
    EXPECT_EQ(Text(*served.audit, "result"), "unavailable");
    EXPECT_EQ(t.Counted()["error"], 1u);
  }
}

// A request that is not a POST asks for nothing: it is answered empty, and
// neither recorded nor counted.
TEST_F(TokenEndpointTest, OtherMethodsAreAnsweredEmptyAndNeitherRecordedNorCounted) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    const Served served = Post(Form(Login(mac_)), method);
    EXPECT_EQ(served.answer.body(), "") << method;
    EXPECT_EQ(served.printed, "Request for /token\nmessage not a POST\n") << method;
    EXPECT_FALSE(served.audit) << method;
  }
  EXPECT_EQ(checker_.calls.load(), 0);
  EXPECT_EQ(Counted(), (std::map<std::string, std::uint64_t>{
                           {"ok", 0}, {"wrong_password", 0}, {"unknown_key", 0}, {"bad_request", 0}, {"error", 0}}));
}

// Logins from many threads while the service key rotates: each is answered
// with a token signed by a key that was current during the request, and
// the endpoint's key caches are shared without a race (run under
// ThreadSanitizer by the build's tsan label).
TEST_F(TokenEndpointTest, ConcurrentLoginsDuringRotationsAreEachAnswered) {
  constexpr int kThreads = 4;
  constexpr int kLogins = 15;
  std::vector<device::SignedRequest> logins;
  for (int i = 0; i < kThreads * kLogins; ++i) logins.push_back(Login(mac_));
  std::atomic<int> answered{0};
  const httpd::Handler handler = endpoint_->Handler();
  // The current key made first, as a server does when it starts: a rotation
  // that came before every login would otherwise find none to rotate.
  ASSERT_TRUE(signing_keys_.Current());
  base::StdoutCapture quiet;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLogins; ++i) {
          httpd::Request r;
          r.method = "POST";
          r.header.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
          r.body = Form(logins[static_cast<std::size_t>(t * kLogins + i)]);
          httpd::ResponseWriter w;
          handler(w, r);
          if (!w.body().empty()) ++answered;
        }
      });
    }
    threads.emplace_back([this] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(signing_keys_.Stage());
        EXPECT_TRUE(signing_keys_.Activate());
        EXPECT_TRUE(signing_keys_.Retire());
      }
    });
  }
  quiet.Take();
  EXPECT_EQ(answered.load(), kThreads * kLogins);
  EXPECT_EQ(Counted()["ok"], static_cast<std::uint64_t>(kThreads * kLogins));
  EXPECT_EQ(checker_.calls.load(), kThreads * kLogins);
}

// A login's refresh token refreshes as the same user on the same device,
// with the request's nonce and client id; each answer's token is the next
// one, and the trail follows the family.
TEST_F(TokenEndpointTest, ARefreshAnswersTheTokensUserAndRotatesIt) {
  const device::SignedRequest login = Login(mac_);
  const Served logged_in = Post(login);
  ASSERT_FALSE(logged_in.answer.body().empty()) << logged_in.printed;
  std::string token = Text(Opened(logged_in.answer.body(), mac_, login), "refresh_token");
  const std::string first_token = token;
  const std::string family = Text(*logged_in.audit, "family");
  EXPECT_EQ(family.size(), 32u);
  ASSERT_EQ(records_.memory.RefreshTokensOf(kUser)->size(), 1u);
  EXPECT_EQ(records_.memory.RefreshTokensOf(kUser)->front().KeyID, mac_.signing_key_id);

  for (int i = 0; i < 2; ++i) {
    auto refresh = device::SignRefresh(mac_, token, Nonce(), {});
    ASSERT_TRUE(refresh);
    const Served refreshed = Post(*refresh);
    ASSERT_FALSE(refreshed.answer.body().empty()) << refreshed.printed;
    EXPECT_EQ(refreshed.printed, "Request for /token\nissuer: https://idp.example\n");
    const json::object body = Opened(refreshed.answer.body(), mac_, *refresh);
    const std::string next = Text(body, "refresh_token");
    EXPECT_NE(next, token);
    token = next;
    const json::object claims = json::parse(protocol::ParseJWS(body.at("id_token").as_string())->payload).as_object();
    EXPECT_EQ(Text(claims, "sub"), kUser);
    EXPECT_EQ(Text(claims, "aud"), "lanyard-device") << "the request's client id";
    EXPECT_EQ(Text(claims, "nonce"), refresh->nonce);
    EXPECT_EQ(Text(*refreshed.audit, "event"), "refresh");
    EXPECT_EQ(Text(*refreshed.audit, "result"), "ok");
    EXPECT_EQ(Text(*refreshed.audit, "user"), kUser);
    EXPECT_EQ(Text(*refreshed.audit, "family"), family);
  }
  EXPECT_EQ(checker_.calls.load(), 1) << "a refresh asks no directory";
  EXPECT_EQ(Counted()["ok"], 1u) << "a refresh is not a login";
  EXPECT_EQ(counts_.refreshes.ok.Value(), 2u);
  auto replayed = device::SignRefresh(mac_, first_token, Nonce(), {});
  ASSERT_TRUE(replayed);
  EXPECT_EQ(Text(*Post(*replayed).audit, "result"), "spent");
  EXPECT_EQ(counts_.refreshes.refused.Value(), 1u);
}

// With the check off, a request's nonce is not looked at, and a login
// answers and logs as it did before nonces were checked.
TEST_F(TokenEndpointTest, WithTheNonceCheckOffAnyNonceDoes) {
  endpoint_.emplace(kIssuer, records_, signing_keys_, checker_, *trail_, counts_, TokenOptions{.nonce_check = false});
  for (const char* nonce : {"", "request-nonce"}) {
    auto login = device::SignLogin(mac_, kUser, kPassword, nonce, {});
    ASSERT_TRUE(login);
    const Served served = Post(*login);
    EXPECT_FALSE(served.answer.body().empty()) << served.printed;
    EXPECT_EQ(served.printed, "Request for /token\nissuer: https://idp.example\n");
  }
  EXPECT_EQ(records_.memory.NonceCount(), 0u);
}

// Signing keys whose current key is `current`, as given: an error, or a
// record whose key may not parse.
class FixedKeys final : public store::SigningKeys {
 public:
  explicit FixedKeys(store::Result<protocol::SigningKey> current) : current_(std::move(current)) {}
  store::Result<protocol::SigningKey> Current() override { return current_; }
  std::string Location(store::KeyRole) const override { return "fixed"; }

 protected:
  store::Result<std::optional<protocol::SigningKey>> Read(store::KeyRole) const override { return std::nullopt; }
  store::Result<void> Write(store::KeyRole, const protocol::SigningKey&) override {
    return std::unexpected(store::Error{store::Error::kWriteFailed, "fixed"});
  }
  store::Result<void> Delete(store::KeyRole) override { return {}; }

 private:
  store::Result<protocol::SigningKey> current_;
};

// Without a usable service key nothing is answered, and the request is not
// even read: the failure is logged (an unparsable key's text once as it is,
// then on a line of its own) and recorded as the server's error under the
// event "token", not counted as a login.
TEST_F(TokenEndpointTest, NoServiceKeyMeansNoAnswerAndTheServersError) {
  auto broken = protocol::CreateSigningKey();
  ASSERT_TRUE(broken);
  broken->Pem = "no key here";
  const auto parsed = broken->PrivateKey();
  ASSERT_FALSE(parsed);
  const std::string parse_error = parsed.error();
  const struct {
    store::Result<protocol::SigningKey> current;
    std::string log;
  } cases[] = {
      {std::unexpected(store::Error{store::Error::kUnreadable, "error reading file"}), "error reading file\n"},
      {*broken, parse_error + parse_error + "\n"},
  };
  for (const auto& c : cases) {
    FixedKeys keys(c.current);
    endpoint_.emplace(kIssuer, records_, keys, checker_, *trail_, counts_);
    const Served served = Post(Form(Login(mac_)));
    EXPECT_EQ(served.answer.body(), "");
    EXPECT_EQ(served.printed, "Request for /token\n" + c.log);
    ASSERT_TRUE(served.audit);
    EXPECT_EQ(Text(*served.audit, "event"), "token");
    EXPECT_EQ(Text(*served.audit, "result"), "error");
    EXPECT_EQ(Text(*served.audit, "key_id"), "");
  }
  EXPECT_EQ(checker_.calls.load(), 0);
  EXPECT_EQ(Counted()["error"], 0u);
}

// On record files only a login waits (for the directory); the token route
// gives the rest no thread of their own. On records that may wait, only a
// key request or exchange whose records are held goes without one.
TEST_F(TokenEndpointTest, OnlyWhatMayWaitIsHandedToAThread) {
  const protocol::Key key = *protocol::GenerateP256Key();
  const std::string login = SignedWith(key, "AAEC", R"({"grant_type":"password","username":"alice"})");
  const std::string refresh = SignedWith(key, "AAEC", R"({"grant_type":"refresh_token","refresh_token":"r"})");
  // Read as the grant table reads it: the later of two keys wins.
  const std::string twice = SignedWith(key, "AAEC", R"({"grant_type":"refresh_token","grant_type":"password"})");
  const std::string exchange = SignedWith(key, "AAEC", R"({"request_type":"key_exchange"})", "2.0");
  const std::string other_key = SignedWith(key, "AAED", R"({"request_type":"key_exchange"})", "2.0");
  const std::string no_key_id = SignedWith(key, "", R"({"request_type":"key_exchange"})", "2.0");
  enum Backend { kFiles, kDatabase, kDatabaseNonceCheck };
  const struct {
    Backend records;
    const char* method;
    const std::string body;
    const char* query;
    bool waits;
  } cases[] = {
      {kFiles, "POST", login, "", true},
      {kFiles, "POST", refresh, "", false},
      {kFiles, "POST", twice, "", true},
      {kFiles, "POST", "platform_sso_version=1.0", "", true},
      {kFiles, "POST", "", "platform_sso_version=1.0", true},
      {kFiles, "POST", "platform_sso_version=2.0", "", false},
      {kFiles, "POST", "platform_sso_version=2.0", "platform_sso_version=1.0", false},
      {kFiles, "POST", exchange, "", false},
      {kFiles, "POST", other_key, "", false},
      {kFiles, "POST", "", "", false},
      {kFiles, "GET", "", "platform_sso_version=1.0", false},
      {kDatabase, "POST", exchange, "", false},
      {kDatabase, "POST", other_key, "", true},
      {kDatabase, "POST", no_key_id, "", false},
      {kDatabase, "POST", "platform_sso_version=2.0", "", false},
      {kDatabase, "POST", login, "", true},
      {kDatabase, "POST", refresh, "", true},
      {kDatabase, "POST", "platform_sso_version=1.0", "", true},
      {kDatabase, "GET", "", "", false},
      {kDatabaseNonceCheck, "POST", exchange, "", true},
      {kDatabaseNonceCheck, "GET", "", "", true},
  };
  records_.held = {"AAEC"};
  for (const auto& c : cases) {
    records_.may_wait = c.records != kFiles;
    TokenEndpoint endpoint(kIssuer, records_, signing_keys_, checker_, *trail_, counts_,
                           {.nonce_check = c.records == kDatabaseNonceCheck});
    httpd::Request r;
    r.method = c.method;
    r.header.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
    r.body = c.body;
    r.raw_query = c.query;
    EXPECT_EQ(endpoint.WaitsFor(r), c.waits) << c.records << " " << c.method << " " << c.body << " ?" << c.query;
  }
}

}  // namespace
}  // namespace handlers
