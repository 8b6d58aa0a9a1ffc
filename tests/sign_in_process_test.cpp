// The shipped server as a process against its upstream peers: discovery at
// start against the test OpenID provider, the sign-in and registration
// against a scripted provider served in-process (so that each refusal of the
// callback can be staged), and the enrollment endpoints against an
// in-process MDM server.
#include "pkg/httpd/router.h"
#include "pkg/httpd/server.h"
#include "protocol/base64.h"
#include "protocol/jws.h"
#include "protocol/key.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/served_router.h"
#include "tools/device_identity.h"
#include "tools/http_client.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace http = boost::beast::http;

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// ---- discovery at start against the test provider

TEST(Discovery, EveryFailureEndsTheStartWith255AndNothingCreated) {
  const std::string issuer = TestIssuer();
  ASSERT_FALSE(issuer.empty()) << "the oidc fixture is not running";
  struct Case {
    const char* what;
    std::string oidc_issuer;
    std::string names;  // a piece of the logged line
  } cases[] = {
      {"provider down", "http://127.0.0.1:1", "Couldn't connect"},
      {"404", issuer + "/missing", "status 404"},
      {"not a discovery document", issuer + "/broken/not-json", "not a discovery document"},
      {"another issuer", issuer + "/broken/other-issuer", "issuer did not match"},
      {"trailing slash in the setting only", issuer + "/", "issuer did not match"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Settings settings = Lanyard::DefaultSettings(dir);
    settings["OIDCISSUER"] = c.oidc_issuer;
    Lanyard server(dir, settings);
    EXPECT_TRUE(ExitedWith(server.WaitExit(), 255)) << c.what;
    EXPECT_EQ(server.Stdout(), "") << c.what << ": no version line";
    const auto lines = LoggerTexts(server.Stderr(), std::time(nullptr) - 20, std::time(nullptr));
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << server.Stderr();
    EXPECT_THAT(lines[0], HasSubstr("OpenID Connect discovery failed: ")) << c.what;
    EXPECT_THAT(lines[0], HasSubstr(c.names)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "jwks.json")) << c.what;
  }
}

// ---- a scripted provider and MDM server in this process

class Peer {
 public:
  Peer() : key_(*protocol::GenerateP256Key()), other_key_(*protocol::GenerateP256Key()) {
    httpd::Router router;
    auto route = [&](const char* path, httpd::Handler h) { (void)router.Handle(path, std::move(h), {.max_body = 64 << 10}); };
    route("/.well-known/openid-configuration", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.Write(R"({"issuer":")" + base() + R"(","authorization_endpoint":")" + base() +
              R"(/authorize?tenant=t1","token_endpoint":")" + base() + R"(/token","jwks_uri":")" + base() +
              R"(/jwks","id_token_signing_alg_values_supported":["HS256","ES256"]})");
    });
    route("/jwks", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      const std::string point = *protocol::P256PublicPoint(key_);
      w.Write(R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","x":")" + protocol::Base64URL(point.substr(1, 32)) +
              R"(","y":")" + protocol::Base64URL(point.substr(33)) + R"("}]})");
    });
    route("/token", [this](httpd::ResponseWriter& w, const httpd::Request& r) {
      auto form = r.Form();
      codes_.push_back(form ? httpd::FormValue(*form, "code") : "");
      authorizations_.push_back(std::string(r.header[http::field::authorization]));
      w.Header().set(http::field::content_type, "application/json");
      if (!token_answer_) {
        w.WriteHeader(http::status::bad_request);
        w.Write(R"({"error":"invalid_grant"})");
        return;
      }
      w.Write(token_answer_());
    });
    route("/mdm/ok", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/octet-stream");
      w.Write(std::string("profile\0bytes", 13));
    });
    route("/mdm/error", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.WriteHeader(http::status::service_unavailable);
      w.Write(R"({"error":"down"})");
    });
    route("/mdm/slow", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      std::this_thread::sleep_for(slow_);
      w.Write("late profile");
    });
    served_ = std::make_unique<ServedRouter>(std::move(router));
  }

  std::string base() const { return served_->url(); }

  // An ID token for the server's client, signed by the provider's key.
  std::string IDToken(std::string nonce, std::string aud = "lanyard-basic", std::time_t exp_in = 300,
                      bool other_key = false) const {
    const std::string claims = R"({"iss":")" + base() + R"(","sub":"alice","aud":")" + aud + R"(","exp":)" +
                               std::to_string(std::time(nullptr) + exp_in) + R"(,"nonce":")" + nonce + R"("})";
    return *protocol::SignCompactES256(other_key ? other_key_ : key_, "k1", "JWT", claims);
  }

  std::function<std::string()> token_answer_;  // unset: the code is refused
  std::vector<std::string> codes_;
  std::vector<std::string> authorizations_;
  std::chrono::milliseconds slow_ = 2s;

 private:
  protocol::Key key_;
  protocol::Key other_key_;
  std::unique_ptr<ServedRouter> served_;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = Lanyard::DefaultSettings(dir_);
    settings_["OIDCISSUER"] = peer_.base();
    settings_["PSSO_REDIRECT_URI"] = "http://127.0.0.1:8080/register";
    settings_["PSSO_MDMPROFILEURL"] = peer_.base() + "/mdm/ok";
  }

  bool Serve() {
    server_.emplace(dir_, settings_);
    if (!server_->WaitServing()) return false;
    port_ = server_->port();
    return true;
  }

  std::optional<Response> Send(std::string_view method, std::string_view target, std::string_view cookies = {},
                               std::string_view extra_headers = {}, std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookies.empty()) request += "Cookie: " + std::string(cookies) + "\r\n";
    request += extra_headers;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    return Exchange(port_, request);
  }

  std::vector<std::string> StdoutSince(std::size_t mark) const { return Lines(server_->Stdout().substr(mark)); }
  std::size_t Mark() const { return server_->Stdout().size(); }
  bool NothingRegistered() const {
    return !std::filesystem::exists(dir_ / "devices") && !std::filesystem::exists(dir_ / "keys");
  }

  Peer peer_;
  TempDir dir_;
  int port_ = 0;
  Settings settings_;
  std::optional<Lanyard> server_;
};

// The Mac that the registration callbacks are for.
const device::Identity& Mac() {
  static const device::Identity mac = *device::NewIdentity();
  return mac;
}

// The key parameters of a registration of `mac`, its signing key id sent as
// `raw_sign_kid`, unescaped, when that is given.
std::string KeyParameters(const device::Identity& mac, std::string_view raw_sign_kid = {}) {
  return device::FormBody({{"deviceSigningKey", *device::PublicKeyPEM(mac.signing)},
                           {"deviceEncryptionKey", *device::PublicKeyPEM(mac.encryption)},
                           {"encKeyID", mac.encryption_key_id}}) +
         "&" + (raw_sign_kid.empty() ? device::FormBody({{"signKeyID", mac.signing_key_id}})
                                     : "signKeyID=" + std::string(raw_sign_kid));
}

// The query of a registration callback with the Mac's key parameters.
std::string Callback(std::string_view state, std::string_view code = "the-code", std::string_view uuid = "dev-1",
                     std::string_view raw_sign_kid = {}) {
  return "/register?code=" + std::string(code) + "&state=" + std::string(state) + "&deviceUUID=" + std::string(uuid) +
         "&" + KeyParameters(Mac(), raw_sign_kid);
}

// The name of a key id's record under the key directory.
std::string KeyFile(const std::string& key_id) {
  return "keys/" + protocol::Hex(*protocol::DecodeBase64Std(key_id)) + ".json";
}

TEST_F(SignIn, FirstPhaseSetsTwoCookiesAndRedirectsToTheProvider) {
  ASSERT_TRUE(Serve());
  const std::size_t mark = Mark();
  auto r = Send("GET", "/register");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : r->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  ASSERT_EQ(cookies.size(), 2u);
  const std::regex form(R"(^(state|nonce)=([A-Za-z0-9_-]{22}); Max-Age=3600; HttpOnly; SameSite=Lax$)");
  std::smatch state, nonce;
  ASSERT_TRUE(std::regex_match(cookies[0], state, form)) << cookies[0];
  ASSERT_TRUE(std::regex_match(cookies[1], nonce, form)) << cookies[1];
  EXPECT_EQ(state[1], "state");
  EXPECT_EQ(nonce[1], "nonce");
  EXPECT_NE(state[2], nonce[2]);
  EXPECT_EQ(*r->Header("Location"), peer_.base() + "/authorize?tenant=t1&client_id=lanyard-basic&nonce=" +
                                        nonce[2].str() + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fregister&response_type=code" +
                                        "&scope=openid++profile&state=" + state[2].str());
  EXPECT_THAT(StdoutSince(mark), ElementsAre("Request for /register", "no code. redirecting."));

  // An empty code is no code; the login route starts a sign-in the same way.
  EXPECT_EQ(Send("POST", "/register?code=")->status, 302);
  auto login = Send("GET", "/login");
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->Count("Set-Cookie"), 2);
  EXPECT_THAT(server_->Stdout(), HasSubstr("Client IP address: 127.0.0.1:"));
  EXPECT_THAT(server_->Stdout(), HasSubstr("\nlogin endpoint\n"));
}

TEST_F(SignIn, RefusedCallbacksAnswer401AndWriteNothing) {
  ASSERT_TRUE(Serve());
  struct Case {
    const char* what;
    std::string cookies;
    std::string state;
    std::function<std::string()> token_answer;
    std::vector<std::string> lines;  // after "checking code..." and "verify token"
  } cases[] = {
      {"no state cookie", "nonce=n1", "s1", nullptr, {"no state in cookies"}},
      {"state mismatch", "state=s1; nonce=n1", "s2", nullptr, {"state did not match"}},
      {"code refused", "state=s1; nonce=n1", "s1", nullptr, {"state matched", "Error exchanging token*"}},
      {"no id_token", "state=s1; nonce=n1", "s1", [] { return std::string(R"({"access_token":"at"})"); },
       {"state matched", "Valid Exchange, getting id_token", "No id_token field in oauth2 token"}},
      {"id_token not a text", "state=s1; nonce=n1", "s1", [] { return std::string(R"({"access_token":"at","id_token":7})"); },
       {"state matched", "Valid Exchange, getting id_token", "No id_token field in oauth2 token"}},
      {"bad signature", "state=s1; nonce=n1", "s1",
       [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1", "lanyard-basic", 300, true) + "\"}"; },
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}},
      {"wrong audience", "state=s1; nonce=n1", "s1",
       [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1", "someone-else") + "\"}"; },
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}},
      {"expired", "state=s1; nonce=n1", "s1",
       [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1", "lanyard-basic", -5) + "\"}"; },
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}},
      {"nonce mismatch", "state=s1; nonce=n2", "s1",
       [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; },
       {"state matched", "Valid Exchange, getting id_token", "nonce did not match"}},
      {"no nonce cookie", "state=s1", "s1",
       [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; },
       {"state matched", "Valid Exchange, getting id_token", "nonce not found"}},
  };
  for (const Case& c : cases) {
    peer_.token_answer_ = c.token_answer;
    const std::size_t mark = Mark();
    auto r = Send("GET", Callback(c.state, "the-code"), c.cookies);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 401) << c.what;
    EXPECT_EQ(r->body, "") << c.what;
    std::vector<std::string> lines = StdoutSince(mark);
    ASSERT_EQ(lines.size(), 4 + c.lines.size()) << c.what << "\n" << server_->Stdout().substr(mark);
    EXPECT_EQ(lines[0], "Request for /register");
    EXPECT_EQ(lines[1], "checking code to validate token.");
    EXPECT_EQ(lines[2], "verify token");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i].ends_with('*')) {
        EXPECT_TRUE(lines[3 + i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 1))) << c.what;
      } else {
        EXPECT_EQ(lines[3 + i], c.lines[i]) << c.what;
      }
    }
    EXPECT_EQ(lines.back(), "error verifying token") << c.what;
    EXPECT_TRUE(NothingRegistered()) << c.what;
  }
  EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr("the-code")));
  // The code went out only once the state matched: for the refused code with
  // HTTP Basic and once more as form fields; then with HTTP Basic, which
  // worked and is kept, alone.
  EXPECT_EQ(peer_.codes_.size(), 2u + 7u);
  EXPECT_EQ(peer_.authorizations_[0], "Basic " + protocol::Base64Std("lanyard-basic:lanyard-basic-secret"));
  EXPECT_EQ(peer_.authorizations_[1], "");
}

TEST_F(SignIn, RegistrationWritesTheDeviceAndBothKeyRecords) {
  ASSERT_TRUE(Serve());
  peer_.token_answer_ = [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; };
  const std::size_t mark = Mark();
  auto r = Send("GET", Callback("s1"), "state=s1; nonce=n1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_THAT(StdoutSince(mark),
              ElementsAre("Request for /register", "checking code to validate token.", "verify token", "state matched",
                          "Valid Exchange, getting id_token", "token valid.", "Storing device: dev-1",
                          "Saving signing and encryption keys"));
  const auto device = boost::json::parse(ReadText(dir_ / "devices/dev-1.json")).as_object();
  EXPECT_EQ(device.at("Device"), "dev-1");
  EXPECT_EQ(device.at("Category"), "pssodevice");
  EXPECT_EQ(device.at("SigningKey").as_string(), *device::PublicKeyPEM(Mac().signing));
  EXPECT_EQ(device.at("EncryptionKey").as_string(), *device::PublicKeyPEM(Mac().encryption));
  EXPECT_EQ(protocol::DecodeBase64Std(std::string(device.at("KeyExchangeKey").as_string()))->size(), 32u);
  for (const std::string& kid : {Mac().signing_key_id, Mac().encryption_key_id}) {
    const auto key = boost::json::parse(ReadText(dir_ / KeyFile(kid))).as_object();
    EXPECT_EQ(key.at("KeyID").as_string(), kid);
    EXPECT_EQ(key.at("Device"), "dev-1");
    EXPECT_EQ(key.at("PEM").as_string(), *device::PublicKeyPEM(Mac().signing));
  }

  // Again with the same device: its key-exchange key changes.
  const std::string before = ReadText(dir_ / "devices/dev-1.json");
  EXPECT_EQ(Send("GET", Callback("s1"), "state=s1; nonce=n1")->status, 200);
  EXPECT_NE(boost::json::parse(ReadText(dir_ / "devices/dev-1.json")).at("KeyExchangeKey"),
            boost::json::parse(before).at("KeyExchangeKey"));

  // A device identifier with a slash: 400, nothing written anywhere.
  auto bad = Send("GET", Callback("s1", "c", "..%2Fescape"), "state=s1; nonce=n1");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.json"));

  // An unescaped "+" in a key id reads as a blank, which is not the key's
  // id: 400, and no record of the device is written.
  auto plus = Send("GET", Callback("s1", "c", "dev-2", "AA+C"), "state=s1; nonce=n1");
  EXPECT_EQ(plus->status, 400);
  EXPECT_EQ(plus->body, "Bad Request\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "devices/dev-2.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "keys"), {}), 2);
}

TEST_F(SignIn, EachCallbackIsAuditedWithoutItsCodeOrTokens) {
  const std::string log = dir_ / "audit.log";
  settings_["LANYARD_AUDIT_LOG"] = log;
  ASSERT_TRUE(Serve());
  peer_.token_answer_ = [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; };
  ASSERT_EQ(Send("GET", "/register")->status, 302);  // only starts a sign-in: no line
  const std::string key_ids = Mac().signing_key_id + " " + Mac().encryption_key_id;
  struct Case {
    std::string target;
    std::string cookies;
    int status;
    const char* result;
    const char* user;
    const char* device_id;
    std::string key_id;
  } cases[] = {
      {Callback("s1", "secret-code-1"), "state=s1; nonce=n1", 200, "ok", "alice", "dev-1", key_ids},
      {Callback("s2", "secret-code-2"), "state=s1; nonce=n1", 401, "unauthorized", "", "dev-1", key_ids},
      {Callback("s1", "secret-code-3", "..%2Fescape"), "state=s1; nonce=n1", 400, "bad_request", "alice", "../escape",
       key_ids},
      {Callback("s1", "secret-code-4", "dev-2", "AA+C"), "state=s1; nonce=n1", 400, "bad_request", "alice", "dev-2",
       "AA C " + Mac().encryption_key_id},
  };
  for (const Case& c : cases) EXPECT_EQ(Send("GET", c.target, c.cookies)->status, c.status) << c.target;

  const std::vector<std::string> lines = Lines(ReadText(log));
  ASSERT_EQ(lines.size(), std::size(cases)) << ReadText(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Case& c = cases[i];
    const auto entry = boost::json::parse(lines[i]).as_object();
    EXPECT_EQ(entry.at("event"), "registration") << lines[i];
    EXPECT_EQ(entry.at("result"), c.result) << lines[i];
    EXPECT_EQ(entry.at("user"), c.user) << lines[i];
    EXPECT_EQ(entry.at("device_id"), c.device_id) << lines[i];
    EXPECT_EQ(entry.at("key_id").as_string(), c.key_id) << lines[i];
    EXPECT_TRUE(std::string(entry.at("client").as_string()).starts_with("127.0.0.1:")) << lines[i];
  }
  EXPECT_THAT(ReadText(log), ::testing::Not(HasSubstr("secret-code")));
  EXPECT_THAT(ReadText(log), ::testing::Not(HasSubstr(peer_.IDToken("n1").substr(0, 20))));
}

// ---- the provider's key set, at a test provider of the test's own

// The server with the client whose ID tokens the provider signs with its key
// "ec-1" (ES256); registrations go through the provider's development login.
class KeySetAtTheProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.WaitServing()) << ReadText(provider_dir_ / "provider.stderr");
    Settings settings = Lanyard::DefaultSettings(dir_);
    settings["OIDCISSUER"] = provider_.issuer();
    settings["PSSO_CLIENT_ID"] = kPostClient.id;
    settings["PSSO_CLIENT_SECRET"] = kPostClient.secret();
    settings["PSSO_REDIRECT_URI"] = "http://127.0.0.1/register";
    settings["PSSO_SCOPE"] = "openid";
    server_.emplace(dir_, settings);
    ASSERT_TRUE(server_->WaitServing()) << server_->Stderr();
  }

  // Phase one and the sign-in at the provider: the registration callback
  // (with device `n`'s parameters) and the cookies that go with it.
  std::pair<std::string, std::string> SignIn(int n) {
    auto start = Exchange(server_->port(), Request("GET", "/register"));
    if (!start || start->status != 302) return {};
    std::string cookies;
    for (const auto& [name, value] : start->headers) {
      if (name == "Set-Cookie") cookies += (cookies.empty() ? "" : "; ") + value.substr(0, value.find(';'));
    }
    auto back = SignInAt(*start->Header("Location"), "alice");
    EXPECT_TRUE(back) << back.error();
    if (!back || back->find('?') == std::string::npos) return {};
    const std::string id(1, static_cast<char>('A' + n));
    return {"/register" + back->substr(back->find('?')) + "&deviceUUID=dev-" + id + "&" + KeyParameters(Mac()), cookies};
  }

  int Complete(const std::pair<std::string, std::string>& callback) {
    auto r = Exchange(server_->port(), "GET " + callback.first + " HTTP/1.1\r\nHost: localhost\r\nCookie: " +
                                           callback.second + "\r\nConnection: close\r\n\r\n");
    return r ? r->status : 0;
  }

  TempDir provider_dir_;
  OwnProvider provider_{provider_dir_};
  TempDir dir_;
  std::optional<Lanyard> server_;
};

// The provider's answers carry no caching headers, so the kept set may be
// replaced whenever none of its keys verifies a token: once per callback.
TEST_F(KeySetAtTheProvider, AKeyIdNotKeptIsFetchedOnce) {
  ASSERT_TRUE(provider_.ServeKeySet("ec-1"));
  EXPECT_EQ(Complete(SignIn(0)), 401) << "signed with a key the provider does not publish yet";
  EXPECT_EQ(provider_.KeySetRequests(), 1);
  EXPECT_THAT(server_->Stdout(), HasSubstr("\nFailed to verify ID Token\n"));

  ASSERT_TRUE(provider_.ServeKeySet(""));
  EXPECT_EQ(Complete(SignIn(1)), 200) << "the kept set lacks the key: one more fetch";
  EXPECT_EQ(provider_.KeySetRequests(), 2);
  EXPECT_EQ(Complete(SignIn(2)), 200) << "the kept set has it";
  EXPECT_EQ(provider_.KeySetRequests(), 2);
}

// Callbacks that need the key set while it is being fetched wait for that
// one fetch.
TEST_F(KeySetAtTheProvider, ConcurrentCallbacksShareOneFetch) {
  constexpr int kCallbacks = 4;
  ASSERT_TRUE(provider_.ServeKeySet("", 3s));
  std::vector<std::pair<std::string, std::string>> callbacks;
  for (int i = 0; i < kCallbacks; ++i) callbacks.push_back(SignIn(i));
  std::vector<std::future<int>> statuses;
  for (const auto& callback : callbacks) {
    statuses.push_back(std::async(std::launch::async, [&] { return Complete(callback); }));
  }
  for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  EXPECT_EQ(provider_.KeySetRequests(), 1);
  EXPECT_EQ(Count(server_->Stdout(), "token valid."), std::size_t{kCallbacks});
}

// ---- enrollment

TEST_F(SignIn, ProfileAnswersPSSORequiredOrRelaysTheMDM) {
  settings_["PSSO_MDMAPPMANIFESTURL"] = "https://mdm.test/app.plist";
  ASSERT_TRUE(Serve());

  std::size_t mark = Mark();
  auto get = Send("GET", "/profile");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "Method not allowed\n");
  EXPECT_THAT(StdoutSince(mark), ElementsAre("Request for /profile endpoint"));

  mark = Mark();
  const std::string body = "<plist>MDM_CAN_REQUEST_PSSO_CONFIG</plist>";
  auto psso = Send("POST", "/profile", "", "Authorization: Bearer top-secret\r\nBearer: also-secret\r\nX-Seen: a\r\nX-Seen: b\r\n", body);
  EXPECT_EQ(psso->status, 403);
  EXPECT_EQ(*psso->Header("Content-Type"), "application/json");
  const std::string doc =
      R"({"code":"com.apple.psso.required","details":{"AuthURL":"https://idp.lanyard.test/auth","Package":{"ManifestURL":"https://mdm.test/app.plist"},"ProfileURL":""}})";
  EXPECT_EQ(psso->body, doc);
  const std::string out = server_->Stdout().substr(mark);
  EXPECT_THAT(out, HasSubstr("Request for /profile endpoint\nprofile endpoint request body:" + protocol::Base64Std(body) +
                             "\nheaders\n[masked]\n"));
  EXPECT_THAT(out, HasSubstr("\nAuthorization [masked]\n"));
  EXPECT_THAT(out, HasSubstr("\nBearer [masked]\n"));
  EXPECT_THAT(out, HasSubstr("\nX-Seen a\nX-Seen b\n"));
  EXPECT_THAT(out, HasSubstr("\nrequest contains MDM_CAN_REQUEST_PSSO_CONFIG, redirecting\nsending back:" + doc + "\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("secret")));

  mark = Mark();
  auto relayed = Send("POST", "/profile", "", "", "mdm_can_request_psso_config");
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(*relayed->Header("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_EQ(relayed->body, std::string("profile\0bytes", 13));
  EXPECT_THAT(server_->Stdout().substr(mark),
              HasSubstr("\nheaders\n\n"));
  EXPECT_THAT(server_->Stdout().substr(mark),
              HasSubstr("request does not MDM_CAN_REQUEST_PSSO_CONFIG, sending back enrollment profile\nsending back \n"));

}

// Only the first MiB of an enrollment request counts, and no more is read:
// a longer body is logged as "error reading body", handled with what was
// read (the words beyond it are not seen), and its connection closed after
// the answer, also when the rest never comes. The token route still refuses
// a body over its limit.
TEST_F(SignIn, ProfileReadsTheFirstMiBAndNoMore) {
  ASSERT_TRUE(Serve());
  constexpr std::size_t kMiB = 1 << 20;
  const std::string words = "MDM_CAN_REQUEST_PSSO_CONFIG";
  auto post = [](const char* path, const std::string& body, std::size_t announced = 0) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(announced ? announced : body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string logged_body;  // what the profile route logs as the body; empty: nothing logged
    bool cut;
  } cases[] = {
      {"just under", post("/profile", std::string(kMiB - words.size() - 1, 'x') + words), 403,
       std::string(kMiB - words.size() - 1, 'x') + words, false},
      {"at the limit", post("/profile", std::string(kMiB - words.size(), 'x') + words), 403,
       std::string(kMiB - words.size(), 'x') + words, false},
      {"over", post("/profile", std::string(kMiB - words.size() + 1, 'x') + words), 200,
       std::string(kMiB - words.size() + 1, 'x') + words.substr(0, words.size() - 1), true},
      {"announced 8 MiB, the rest never sent", post("/profile", std::string(kMiB, 'x'), 8 * kMiB), 200,
       std::string(kMiB, 'x'), true},
      {"token route over 64 KiB", post("/token", std::string((64 << 10) + 1, 'x')), 413, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = Mark();
    Connection connection(port_);
    ASSERT_TRUE(connection.Send(c.request));
    auto r = connection.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const std::string out = server_->Stdout().substr(mark);
    if (!c.logged_body.empty()) {
      EXPECT_THAT(out, HasSubstr(std::string("Request for /profile endpoint\n") + (c.cut ? "error reading body\n" : "") +
                                 "profile endpoint request body:" + protocol::Base64Std(c.logged_body) + "\n"));
    }
    EXPECT_EQ(Count(out, "error reading body"), c.cut ? 1u : 0u);
    if (c.cut || c.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(connection.AtEnd());
    } else {
      ASSERT_TRUE(connection.Send("GET /profile HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto next = connection.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 405);
    }
  }
}

TEST_F(SignIn, MDMFailuresAreNotEnrollmentProfiles) {
  struct Case {
    const char* what;
    std::string url;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"error status", peer_.base() + "/mdm/error", 503, "application/json", R"({"error":"down"})"},
      {"unreachable", "http://127.0.0.1:1/profile", 500, "text/plain; charset=utf-8", "Internal Server Error\n"},
      {"unset", "", 500, "text/plain; charset=utf-8", "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    settings_["PSSO_MDMPROFILEURL"] = c.url;
    ASSERT_TRUE(Serve()) << c.what;
    auto r = Send("POST", "/profile", "", "", "enroll");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(*r->Header("Content-Type"), c.content_type) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    if (c.status == 500) {
      EXPECT_EQ(LoggerTexts(server_->Stderr(), std::time(nullptr) - 30, std::time(nullptr)).size(), 2u) << c.what;
    } else {
      EXPECT_THAT(server_->Stdout(), HasSubstr("MDM server answered with status 503")) << c.what;
    }
    EXPECT_TRUE(server_->process().Running()) << c.what;
    server_->process().Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
  }
}

TEST_F(SignIn, AProfileRequestInFlightFinishesBeforeTheShutdown) {
  settings_["PSSO_MDMPROFILEURL"] = peer_.base() + "/mdm/slow";
  ASSERT_TRUE(Serve());
  std::optional<Response> answer;
  std::thread request([&] { answer = Send("POST", "/profile", "", "", "enroll"); });
  std::this_thread::sleep_for(500ms);
  server_->process().Signal(SIGINT);
  request.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "late profile");
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
}

TEST_F(SignIn, AnMDMSlowerThanTheTimeLimitIsAFailure) {
  peer_.slow_ = 35s;
  settings_["PSSO_MDMPROFILEURL"] = peer_.base() + "/mdm/slow";
  ASSERT_TRUE(Serve());
  const auto start = std::chrono::steady_clock::now();
  std::string request = "POST /profile HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\nConnection: close\r\n\r\nenroll";
  Connection connection(port_);
  ASSERT_TRUE(connection.Send(request));
  // The raw client gives up after 10 s of silence; keep reading.
  std::string raw;
  while (raw.empty() && std::chrono::steady_clock::now() - start < 40s) raw = connection.ReadToEnd();
  auto r = ParseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 34s);
  EXPECT_THAT(server_->Stderr(), HasSubstr("Timeout was reached"));
}

TEST_F(SignIn, AuthHandsTheCodeOnPercentEncoded) {
  ASSERT_TRUE(Serve());
  std::size_t mark = Mark();
  auto r = Send("GET", "/auth?code=a%26b%23c%2Bd%2Fe%3Df+g");
  EXPECT_EQ(r->status, 308);
  EXPECT_EQ(*r->Header("Location"),
            "apple-remotemanagement-user-login://authentication-results?access-token=a%26b%23c%2Bd%2Fe%3Df%20g");
  auto lines = StdoutSince(mark);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("Client IP address: 127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(lines[1], "code: [masked]");
  EXPECT_EQ(lines[2], "code found, completing");

  mark = Mark();
  auto none = Send("POST", "/auth");
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, "no code found.\n");
  EXPECT_EQ(StdoutSince(mark)[1], "code:");
}

}  // namespace
