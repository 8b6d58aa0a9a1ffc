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
#include "tests/support/test_records.h"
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

// An empty status, where WaitExit saw no exit, and a death by signal both give false, so a crash
// or a hang can't pass for a refusal with the expected code.
bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// ---- discovery at start against the test provider

TEST(Discovery, EveryFailureEndsTheStartWith255AndNothingCreated) {
  // Most rows build their issuer from this address. With an empty one they would fail for a reason
  // of their own, so the test stops here instead.
  const std::string issuer = TestIssuer();
  ASSERT_FALSE(issuer.empty()) << "the oidc fixture is not running";
  struct Case {
    const char* what;
    std::string oidc_issuer;
    std::string names;  // a piece of the logged line
    // Empty leaves the setting as DefaultSettings has it. The last two rows fill it in to have the
    // start refused over the value itself.
    std::string token_auth = "";
  } cases[] = {
      {"provider down", "http://127.0.0.1:1",
       "OpenID Connect discovery failed: GET http://127.0.0.1:1/.well-known/openid-configuration: Couldn't connect"},
      {"404", issuer + "/missing", "OpenID Connect discovery failed: GET " + issuer + "/missing/.well-known/openid-configuration: status 404"},
      {"not a discovery document", issuer + "/broken/not-json", "OpenID Connect discovery failed: GET " + issuer + "/broken/not-json/.well-known/openid-configuration: not a discovery document"},
      {"another issuer", issuer + "/broken/other-issuer", "OpenID Connect discovery failed: issuer did not match"},
      {"trailing slash in the setting only", issuer + "/", "OpenID Connect discovery failed: issuer did not match"},
      {"a token endpoint over plain HTTP", issuer + "/broken/plain-http",
       "OpenID Connect discovery failed: GET " + issuer + "/broken/plain-http/.well-known/openid-configuration: "
       "\"token_endpoint\" is not an https address"},
      {"an unknown token authentication", issuer, "LANYARD_OIDC_TOKEN_AUTH must be client_secret_basic or client_secret_post",
       "client_secret_jwt"},
      {"a token authentication in capitals", "http://127.0.0.1:1", "LANYARD_OIDC_TOKEN_AUTH", "CLIENT_SECRET_BASIC"},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so that the look for jwks.json below concerns this start
    // alone.
    TempDir dir;
    Settings settings = Lanyard::DefaultSettings(dir);
    settings["OIDCISSUER"] = c.oidc_issuer;
    if (!c.token_auth.empty()) settings["LANYARD_OIDC_TOKEN_AUTH"] = c.token_auth;
    Lanyard server(dir, settings);
    EXPECT_TRUE(ExitedWith(server.WaitExit(), 255)) << c.what;
    EXPECT_EQ(server.Stdout(), "") << c.what << ": no version line";
    // The time of the start isn't kept, so the window for the logger's stamps reaches 20 s back to
    // cover the start and the wait for the exit.
    const auto lines = LoggerTexts(server.Stderr(), std::time(nullptr) - 20, std::time(nullptr));
    // Exactly one line: the failure is logged once and nothing is logged before it. The ASSERT
    // also guards the lines[0] that follows.
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << server.Stderr();
    EXPECT_THAT(lines[0], HasSubstr(c.names)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "jwks.json")) << c.what;
  }
}

// ---- a scripted provider and MDM server in this process

class Peer {
 public:
  // Sets up the scripted provider. The handlers keep `this` and read the public members when a
  // request comes, so a test can change an answer while the server under test is running. base()
  // is likewise called inside the handlers, because the port isn't known until served_ exists at
  // the end of the constructor.
  Peer() : key_(*protocol::GenerateP256Key()), other_key_(*protocol::GenerateP256Key()) {
    httpd::Router router;
    auto route = [&](const char* path, httpd::Handler h) { (void)router.Handle(path, std::move(h), {.max_body = 64 << 10}); };
    route("/.well-known/openid-configuration", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      // The authorization endpoint has a query of its own, "?tenant=t1", so the server has to go
      // on with "&" and not a second "?". discovery_extra_ lands just before the closing brace,
      // which is why its text has to begin with a comma. The document is read when a server
      // starts, so a change to it needs a new Serve().
      w.Write(R"({"issuer":")" + base() + R"(","authorization_endpoint":")" + base() +
              R"(/authorize?tenant=t1","token_endpoint":")" + base() + R"(/token","jwks_uri":")" + base() +
              R"(/jwks","id_token_signing_alg_values_supported":["HS256","ES256"])" + discovery_extra_ + "}");
    });
    route("/jwks", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      // The point is uncompressed: one leading byte, then 32 bytes of x from offset 1 and 32 bytes
      // of y from offset 33. The "k1" published here is the key id that IDToken writes in its
      // header.
      const std::string point = *protocol::P256PublicPoint(key_);
      w.Write(R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","x":")" + protocol::Base64URL(point.substr(1, 32)) +
              R"(","y":")" + protocol::Base64URL(point.substr(33)) + R"("}]})");
    });
    // Notes the request before deciding on the answer, so refused codes are counted too. The four
    // vectors get one entry per request, which keeps index i on the same request in all of them; a
    // form that can't be read adds empty strings for that reason.
    route("/token", [this](httpd::ResponseWriter& w, const httpd::Request& r) {
      auto form = r.Form();
      codes_.push_back(form ? httpd::FormValue(*form, "code") : "");
      verifiers_.push_back(form ? httpd::FormValue(*form, "code_verifier") : "");
      posted_ids_.push_back(form ? httpd::FormValue(*form, "client_id") : "");
      authorizations_.push_back(std::string(r.header[http::field::authorization]));
      w.Header().set(http::field::content_type, "application/json");
      if (!token_answer_) {
        w.WriteHeader(http::status::bad_request);
        w.Write(R"({"error":"invalid_grant"})");
        return;
      }
      // Called at the time of the request, so a token made here has its "iat" and "exp" counted
      // from now and not from when the test set up its table.
      w.Write(token_answer_());
    });
    route("/mdm/ok", ServeProfile);
    // ?n=N: N more redirects, each to this route of this server, then the
    // profile.
    route("/mdm/hops", [this](httpd::ResponseWriter& w, const httpd::Request& r) {
      // With n=5 the answers are redirects to n=4, 3, 2, 1 and 0, and the request with n=0 gets
      // the profile: five redirects, six requests. The parameter has to be there and be a number,
      // as nothing here handles a missing one.
      const int n = std::stoi(httpd::FormValue(*httpd::ParseQuery(r.raw_query), "n"));
      if (n == 0) return ServeProfile(w, r);
      w.Header().set(http::field::location, base() + "/mdm/hops?n=" + std::to_string(n - 1));
      w.WriteHeader(http::status::found);
    });
    // To another plain-HTTP server on this host, which would serve a profile.
    route("/mdm/away", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      // elsewhere_ listens on another port, so this is another origin although the host is the
      // same.
      w.Header().set(http::field::location, elsewhere_->url("/mdm/ok"));
      w.WriteHeader(http::status::found);
    });
    route("/mdm/error", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.WriteHeader(http::status::service_unavailable);
      w.Write(R"({"error":"down"})");
    });
    route("/mdm/slow", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      // Read at each request, so a test may set slow_ after the peer is built. The wait holds up
      // this answer for its full length.
      std::this_thread::sleep_for(slow_);
      w.Write("late profile");
    });
    served_ = std::make_unique<ServedRouter>(std::move(router));
    // The second server would serve a real profile. If the server under test did follow the
    // redirect, the row in MDMAnswersFailuresAndRedirects would see a 200 with kProfile and not
    // merely some other error.
    httpd::Router elsewhere;
    (void)elsewhere.Handle("/mdm/ok", ServeProfile, {});
    elsewhere_ = std::make_unique<ServedRouter>(std::move(elsewhere));
  }

  static void ServeProfile(httpd::ResponseWriter& w, const httpd::Request&) {
    w.Header().set(http::field::content_type, "application/octet-stream");
    w.Write(kProfile);
  }
  // The length is given because the text holds a NUL, at which a plain C string would end: 7 + 1 +
  // 5 = 13 bytes. A relay that treats the profile as text would cut it to "profile" and fail the
  // comparisons.
  static inline const std::string kProfile{"profile\0bytes", 13};

  std::string base() const { return served_->url(); }

  // An ID token for the server's client, signed by the provider's key.
  std::string IDToken(std::string nonce, std::string aud = "lanyard-basic", std::time_t exp_in = 300,
                      bool other_key = false) const {
    // The expiry is relative to now: 300 is good for five minutes, and -5 makes a token that ran
    // out five seconds ago.
    const std::time_t now = std::time(nullptr);
    // The arguments go into the JSON unescaped, so a nonce or audience with a quote or backslash
    // in it would break the claims.
    const std::string claims = R"({"iss":")" + base() + R"(","sub":"alice","aud":")" + aud + R"(","exp":)" +
                               std::to_string(now + exp_in) + R"(,"iat":)" + std::to_string(now) + R"(,"nonce":")" +
                               nonce + R"("})";
    // Both keys sign under the id "k1". With other_key the server therefore finds a published key
    // of that id and has to refuse the token for its signature, not for an unknown key.
    return *protocol::SignCompactES256(other_key ? other_key_ : key_, "k1", "JWT", claims);
  }

  std::string discovery_extra_;  // more members of the discovery document, each after a ","
  std::function<std::string()> token_answer_;  // unset: the code is refused
  // Of each token request: its form fields "code", "code_verifier" and
  // "client_id", and its Authorization field.
  std::vector<std::string> codes_;
  std::vector<std::string> verifiers_;
  std::vector<std::string> posted_ids_;
  std::vector<std::string> authorizations_;
  // Longer than the 500 ms that the shutdown test waits before it sends its signal, so the request
  // is still under way by then.
  std::chrono::milliseconds slow_ = 2s;

 private:
  protocol::Key key_;
  protocol::Key other_key_;
  // Members are destroyed in reverse order, so the servers go before the keys and the vectors that
  // their handlers use.
  std::unique_ptr<ServedRouter> served_;
  std::unique_ptr<ServedRouter> elsewhere_;
};

// Runs the server against the scripted peer. A test first changes settings_, then calls Serve(),
// then sends requests; a setting changed later has no effect until the next Serve(). What the peer
// answers can be changed between requests.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = Lanyard::DefaultSettings(dir_);
    settings_["OIDCISSUER"] = peer_.base();
    // Here the tests play the browser and send the callback themselves, so nothing has to listen
    // at this address. It matters as the text expected, percent-encoded, in the redirect to the
    // provider.
    settings_["PSSO_REDIRECT_URI"] = "http://127.0.0.1:8080/register";
    settings_["PSSO_MDMPROFILEURL"] = peer_.base() + "/mdm/ok";
  }

  bool Serve() {
    // Called a second time, emplace destroys the previous Lanyard before it makes the new one. The
    // state directory stays the same, so records carry over from one start to the next, while
    // port_ is read anew.
    server_.emplace(dir_, settings_);
    if (!server_->WaitServing()) return false;
    port_ = server_->port();
    return true;
  }

  // Sends one request on a connection of its own. `extra_headers` is put in as it stands, so each
  // field in it has to end with "\r\n". Without a body there is no Content-Length field, also for
  // a POST.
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
  // Taken before a request and given to StdoutSince after its answer, this limits a check to the
  // lines of that request. It relies on the server having printed them by the time it answers.
  std::size_t Mark() const { return server_->Stdout().size(); }
  // The server's records, opened here too; a failure when they can't be.
  backend::Backend Records() const {
    auto records = testing_support::OpenRecords(settings_);
    EXPECT_TRUE(records) << records.error().text;
    // On failure the caller gets a Backend without a record store, hence the null checks on
    // `records` in the tests that use it.
    return records ? *std::move(records) : backend::Backend{};
  }
  bool NothingRegistered() const {
    const backend::Backend records = Records();
    // If the store can't be opened, this becomes an error and the method returns false: records
    // that can't be read don't count as nothing registered.
    auto devices = records.records ? records.records->ListDevices() : std::unexpected(store::Error{});
    return devices && devices->empty();
  }

  Peer peer_;
  TempDir dir_;
  int port_ = 0;
  Settings settings_;
  // Declared last, so it is destroyed first, while the peer it talks to and the directory it
  // writes in still exist.
  std::optional<Lanyard> server_;
};

// The Mac that the registration callbacks are for.
const device::Identity& Mac() {
  // Made once per test process. Requests and expectations have to speak of the same keys, and a
  // second call that made a new identity would give other key ids.
  static const device::Identity mac = *device::NewIdentity();
  return mac;
}

// The key parameters of a registration of `mac`, its signing key id sent as
// `raw_sign_kid`, unescaped, when that is given.
std::string KeyParameters(const device::Identity& mac, std::string_view raw_sign_kid = {}) {
  // FormBody escapes its values, so a "+" in a key id goes out as "%2B". `raw_sign_kid` goes
  // around that: "AA+C" is sent as it is and reads as "AA C" at the server.
  return device::FormBody({{"deviceSigningKey", *device::PublicKeyPEM(mac.signing)},
                           {"deviceEncryptionKey", *device::PublicKeyPEM(mac.encryption)},
                           {"encKeyID", mac.encryption_key_id}}) +
         "&" + (raw_sign_kid.empty() ? device::FormBody({{"signKeyID", mac.signing_key_id}})
                                     : "signKeyID=" + std::string(raw_sign_kid));
}

// The query of a registration callback with the Mac's key parameters.
std::string Callback(std::string_view state, std::string_view code = "the-code", std::string_view uuid = "dev-1",
                     std::string_view raw_sign_kid = {}) {
  // The values are put in unescaped, so a caller has to pass them ready for a query: "..%2Fescape"
  // arrives as the identifier "../escape".
  return "/register?code=" + std::string(code) + "&state=" + std::string(state) + "&deviceUUID=" + std::string(uuid) +
         "&" + KeyParameters(Mac(), raw_sign_kid);
}

// The Set-Cookie fields of an answer, in order.
std::vector<std::string> SetCookies(const Response& r) {
  std::vector<std::string> cookies;
  // Compares the name exactly, capitals included, and keeps the order of the answer, on which the
  // tests rely when they index the result or use ElementsAre.
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  return cookies;
}

// Every answer to a callback, completed or refused, ends the sign-in's
// cookies in the browser.
void ExpectCookiesCleared(const Response& r, std::string_view what) {
  // A Max-Age of 0 makes a browser drop the cookie at once. All three have to be there, and in
  // this order.
  EXPECT_THAT(SetCookies(r), ElementsAre("state=; Max-Age=0; HttpOnly; SameSite=Lax",
                                         "nonce=; Max-Age=0; HttpOnly; SameSite=Lax",
                                         "pkce=; Max-Age=0; HttpOnly; SameSite=Lax"))
      << what;
}

TEST_F(SignIn, FirstPhaseSetsThreeCookiesAndRedirectsToTheProvider) {
  ASSERT_TRUE(Serve());
  const std::size_t mark = Mark();
  auto r = Send("GET", "/register");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  const std::vector<std::string> cookies = SetCookies(*r);
  ASSERT_EQ(cookies.size(), 3u);
  // Unpadded base64url holds 6 bits a character: 16 bytes are 128 bits and need 22 characters, 32
  // bytes are 256 bits and need 43. The pattern takes either length for any of the names; the
  // checks below settle which cookie has which name and length.
  const std::regex form(R"(^(state|nonce|pkce)=([A-Za-z0-9_-]{22}|[A-Za-z0-9_-]{43}); Max-Age=3600; HttpOnly; SameSite=Lax$)");
  std::smatch state, nonce, pkce;
  ASSERT_TRUE(std::regex_match(cookies[0], state, form)) << cookies[0];
  ASSERT_TRUE(std::regex_match(cookies[1], nonce, form)) << cookies[1];
  ASSERT_TRUE(std::regex_match(cookies[2], pkce, form)) << cookies[2];
  EXPECT_EQ(state[1], "state");
  EXPECT_EQ(nonce[1], "nonce");
  EXPECT_EQ(pkce[1], "pkce");
  EXPECT_EQ(state[2].length(), 22);
  EXPECT_EQ(nonce[2].length(), 22);
  EXPECT_EQ(pkce[2].length(), 43) << "32 random bytes";
  EXPECT_NE(state[2], nonce[2]);
  // The verifier's S256 challenge goes to the provider, never the verifier.
  const std::string location = *r->Header("Location");
  // The redirect goes on with "&" after the query that the endpoint already has. The nonce and
  // state are the values just read from the cookies, which ties the redirect to this browser. The
  // order of the parameters is part of what is checked, as the whole address has to match.
  const std::regex url("^" + peer_.base() + "/authorize\\?tenant=t1&client_id=lanyard-basic&code_challenge=([A-Za-z0-9_-]{43})"
                       "&code_challenge_method=S256&nonce=" + nonce[2].str() +
                       "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A8080%2Fregister&response_type=code"
                       "&scope=openid\\+\\+profile&state=" + state[2].str() + "$");
  std::smatch challenge;
  ASSERT_TRUE(std::regex_match(location, challenge, url)) << location;
  // Equality would mean that the verifier itself was sent as the challenge, as PKCE's "plain"
  // method does. The next check looks for the verifier anywhere else in the address.
  EXPECT_NE(challenge[1], pkce[2]);
  EXPECT_THAT(location, ::testing::Not(HasSubstr(pkce[2].str())));
  EXPECT_THAT(StdoutSince(mark), ElementsAre("Request for /register", "no code. redirecting."));

  // An empty code is no code; the login route starts a sign-in the same way.
  EXPECT_EQ(Send("POST", "/register?code=")->status, 302);
  auto login = Send("GET", "/login");
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->Count("Set-Cookie"), 3);
  EXPECT_THAT(server_->Stdout(), HasSubstr("Client IP address: 127.0.0.1:"));
  EXPECT_THAT(server_->Stdout(), HasSubstr("\nlogin endpoint\n"));
}

TEST_F(SignIn, RefusedCallbacksAnswer401AndWriteNothing) {
  ASSERT_TRUE(Serve());
  // Gives a function that builds the token answer when the provider is asked. It copies the
  // arguments, since they are gone by the time it runs. answer("") makes a token with an empty
  // nonce, which would equal a missing or empty nonce cookie if the server merely compared the
  // two; those rows need the refusal that comes before the exchange.
  auto answer = [this](std::string nonce, std::string aud = "lanyard-basic", std::time_t exp_in = 300,
                       bool other_key = false) {
    return [=, this] {
      return R"({"access_token":"at","id_token":")" + peer_.IDToken(nonce, aud, exp_in, other_key) + "\"}";
    };
  };
  struct Case {
    const char* what;
    std::string cookies;
    std::string state;
    // nullptr leaves the provider's answer unset, so it refuses the code with 400 and
    // "invalid_grant" if it is asked at all.
    std::function<std::string()> token_answer;
    // An entry that ends in "*" is matched as a prefix, because the text of the exchange error
    // follows on the same line.
    std::vector<std::string> lines;  // after "checking code..." and "verify token"
    bool exchanged;                  // whether the code went to the provider
  } cases[] = {
      {"no state cookie", "nonce=n1; pkce=v1", "s1", nullptr, {"no state in cookies"}, false},
      {"state mismatch", "state=s1; nonce=n1; pkce=v1", "s2", nullptr, {"state did not match"}, false},
      // The cookies of a callback that cannot complete: refused before the
      // code goes anywhere, though the provider would take it.
      {"empty state cookie and parameter", "state=; nonce=n1; pkce=v1", "", answer("n1"), {"empty state in cookies"}, false},
      {"no nonce cookie", "state=s1; pkce=v1", "s1", answer(""), {"state matched", "nonce not found"}, false},
      {"empty nonce cookie", "state=s1; nonce=; pkce=v1", "s1", answer(""), {"state matched", "empty nonce in cookies"}, false},
      {"no pkce cookie", "state=s1; nonce=n1", "s1", answer("n1"), {"state matched", "no code verifier in cookies"}, false},
      {"empty pkce cookie", "state=s1; nonce=n1; pkce=", "s1", answer("n1"), {"state matched", "no code verifier in cookies"}, false},
      {"code refused", "state=s1; nonce=n1; pkce=v1", "s1", nullptr, {"state matched", "Error exchanging token*"}, true},
      {"no id_token", "state=s1; nonce=n1; pkce=v1", "s1", [] { return std::string(R"({"access_token":"at"})"); },
       {"state matched", "Valid Exchange, getting id_token", "No id_token field in oauth2 token"}, true},
      {"id_token not a text", "state=s1; nonce=n1; pkce=v1", "s1", [] { return std::string(R"({"access_token":"at","id_token":7})"); },
       {"state matched", "Valid Exchange, getting id_token", "No id_token field in oauth2 token"}, true},
      {"bad signature", "state=s1; nonce=n1; pkce=v1", "s1", answer("n1", "lanyard-basic", 300, true),
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}, true},
      {"wrong audience", "state=s1; nonce=n1; pkce=v1", "s1", answer("n1", "someone-else"),
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}, true},
      {"expired", "state=s1; nonce=n1; pkce=v1", "s1", answer("n1", "lanyard-basic", -5),
       {"state matched", "Valid Exchange, getting id_token", "Failed to verify ID Token"}, true},
      {"nonce mismatch", "state=s1; nonce=n2; pkce=v1", "s1", answer("n1"),
       {"state matched", "Valid Exchange, getting id_token", "nonce did not match"}, true},
  };
  for (const Case& c : cases) {
    peer_.token_answer_ = c.token_answer;
    const std::size_t mark = Mark();
    // The peer's vectors grow over the whole table, so the row's own token requests are the
    // difference from this count.
    const std::size_t requests = peer_.codes_.size();
    auto r = Send("GET", Callback(c.state, "the-code"), c.cookies);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 401) << c.what;
    EXPECT_EQ(r->body, "") << c.what;
    ExpectCookiesCleared(*r, c.what);
    std::vector<std::string> lines = StdoutSince(mark);
    // Four lines frame each row: three at the start and "error verifying token" at the end. "no
    // nonce cookie" has two of its own, which makes six, at indexes 3 and 4 between the fixed
    // ones. With any other number the indexes below could run past the end, so the row is reported
    // and left.
    if (lines.size() != 4 + c.lines.size()) {
      ADD_FAILURE() << c.what << "\n" << server_->Stdout().substr(mark);
      continue;
    }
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
    // One token request for a callback that gets that far, whatever the
    // provider answers: a refused code is not tried another way.
    EXPECT_EQ(peer_.codes_.size() - requests, c.exchanged ? 1u : 0u) << c.what;
  }
  // Checked once over the output of all the rows: the code is not printed, whether it was
  // exchanged or not.
  EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr("the-code")));
  // The provider's document lists no authentication methods: HTTP Basic,
  // and the verifier of the "pkce" cookie.
  for (std::size_t i = 0; i < peer_.codes_.size(); ++i) {
    // The entries come from the rows marked as exchanged. The client's id and secret travel in the
    // header, so the form has no "client_id" beside them.
    EXPECT_EQ(peer_.authorizations_[i], "Basic " + protocol::Base64Std("lanyard-basic:lanyard-basic-secret"));
    EXPECT_EQ(peer_.posted_ids_[i], "");
    EXPECT_EQ(peer_.verifiers_[i], "v1");
  }
}

// The client authenticates at the token endpoint one way, from the setting
// or else from what the provider's document lists.
TEST_F(SignIn, TheTokenRequestAuthenticatesOneWay) {
  // The rows give the order of choice: the setting wins over the list; without a setting, Basic is
  // taken when it is listed or when there is no list; form fields are used by themselves only if
  // the provider lists them and not Basic.
  struct Case {
    const char* what;
    std::string listed;  // the document's "token_endpoint_auth_methods_supported"
    std::string setting;
    bool basic;
  } cases[] = {
      {"no list", "", "", true},
      {"basic listed", R"(["private_key_jwt","client_secret_post","client_secret_basic"])", "", true},
      {"post listed alone", R"(["client_secret_post"])", "", false},
      {"post set, basic listed", R"(["client_secret_basic"])", "client_secret_post", false},
      {"basic set, post listed", R"(["client_secret_post"])", "client_secret_basic", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For "post listed alone" the document gets the member
    // ,"token_endpoint_auth_methods_supported":["client_secret_post"] at its end. An empty string
    // leaves the member out, which is not the same as an empty list.
    peer_.discovery_extra_ = c.listed.empty() ? "" : ",\"token_endpoint_auth_methods_supported\":" + c.listed;
    settings_["LANYARD_OIDC_TOKEN_AUTH"] = c.setting;
    ASSERT_TRUE(Serve());
    // The peer lives through the whole table, so what the previous row recorded has to go before
    // the indexes below can start at 0.
    peer_.codes_.clear(), peer_.authorizations_.clear(), peer_.posted_ids_.clear();
    // The provider refuses both codes, as token_answer_ is unset. A client that tried the other
    // way of authenticating after a refusal would send more than one request for a callback, and
    // the count of two would not hold.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Send("GET", Callback("s1", "refused-code"), "state=s1; nonce=n1; pkce=v1")->status, 401);
    }
    EXPECT_EQ(peer_.codes_.size(), 2u) << "one token request per callback";
    // Bounded by what was really recorded, so a wrong count is reported above without reading past
    // the end here.
    for (std::size_t i = 0; i < std::min<std::size_t>(peer_.codes_.size(), 2); ++i) {
      EXPECT_EQ(peer_.authorizations_[i].starts_with("Basic "), c.basic);
      EXPECT_EQ(peer_.posted_ids_[i], c.basic ? "" : "lanyard-basic");
    }
    // Stops this row's server in the orderly way, with status 0, before the next Serve() starts
    // another in the same directory.
    server_->process().Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
  }
}

TEST_F(SignIn, RegistrationWritesTheDeviceAndBothKeyRecords) {
  ASSERT_TRUE(Serve());
  // The nonce "n1" matches the cookie below, and the peer gives the same kind of answer for any
  // code. That lets the test send several callbacks with the same cookies.
  peer_.token_answer_ = [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; };
  const std::string cookies = "state=s1; nonce=n1; pkce=v1";
  const std::size_t mark = Mark();
  auto r = Send("GET", Callback("s1"), cookies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  ExpectCookiesCleared(*r, "registered");
  // The complete output of a good registration, in order. An additional line, such as one that
  // shows a token or a key, would fail here.
  EXPECT_THAT(StdoutSince(mark),
              ElementsAre("Request for /register", "checking code to validate token.", "verify token", "state matched",
                          "Valid Exchange, getting id_token", "token valid.", "Storing device: dev-1",
                          "Saving signing and encryption keys"));
  const backend::Backend records = Records();
  ASSERT_TRUE(records.records);
  const auto device = records.records->LoadDevice("dev-1");
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(device->Device, "dev-1");
  EXPECT_EQ(device->Category, "pssodevice");
  EXPECT_EQ(device->SigningKey, *device::PublicKeyPEM(Mac().signing));
  EXPECT_EQ(device->EncryptionKey, *device::PublicKeyPEM(Mac().encryption));
  // The stored key is base64 text; decoded it has to be 32 bytes.
  EXPECT_EQ(protocol::DecodeBase64Std(device->KeyExchangeKey)->size(), 32u);
  for (const std::string& kid : {Mac().signing_key_id, Mac().encryption_key_id}) {
    const auto key = records.records->FindKey(kid);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(key->KeyID, kid);
    EXPECT_EQ(key->Device, "dev-1");
    EXPECT_EQ(key->PEM, *device::PublicKeyPEM(Mac().signing));
  }

  // Again with the same device: its key-exchange key changes.
  EXPECT_EQ(Send("GET", Callback("s1"), cookies)->status, 200);
  // Read through the store object opened before the second callback, so it has to show what the
  // server process has written since.
  const auto again = records.records->LoadDevice("dev-1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->KeyExchangeKey, device->KeyExchangeKey);

  // A device identifier with a slash: 400, nothing written anywhere.
  auto bad = Send("GET", Callback("s1", "c", "..%2Fescape"), cookies);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request\n");
  ExpectCookiesCleared(*bad, "400");
  // The decoded identifier is "../escape". Used as a file name it could leave the directory meant
  // for it, so the test looks for such a file in the state directory as well as at the list of
  // devices.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.json"));
  EXPECT_EQ(records.records->ListDevices(), std::vector<std::string>{"dev-1"});

  // An unescaped "+" in a key id reads as a blank, which is not the key's
  // id: 400, and no record of the device is written.
  auto plus = Send("GET", Callback("s1", "c", "dev-2", "AA+C"), cookies);
  EXPECT_EQ(plus->status, 400);
  EXPECT_EQ(plus->body, "Bad Request\n");
  ExpectCookiesCleared(*plus, "400 for a key id");
  EXPECT_EQ(records.records->ListDevices(), std::vector<std::string>{"dev-1"});
  // The refused callback must leave both key records of the first device alone and must not leave
  // a key behind for "dev-2", although its encryption key id was a proper one.
  EXPECT_EQ(records.records->KeysOf("dev-1")->size(), 2u);
  EXPECT_EQ(records.records->KeysOf("dev-2")->size(), 0u);
}

TEST_F(SignIn, EachCallbackIsAuditedWithoutItsCodeOrTokens) {
  const std::string log = dir_ / "audit.log";
  settings_["LANYARD_AUDIT_LOG"] = log;
  ASSERT_TRUE(Serve());
  peer_.token_answer_ = [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; };
  ASSERT_EQ(Send("GET", "/register")->status, 302);  // only starts a sign-in: no line
  // The audit line holds both ids in one field: the signing key's first, a blank, then the
  // encryption key's.
  const std::string key_ids = Mac().signing_key_id + " " + Mac().encryption_key_id;
  // `user` is "alice" once the ID token has been accepted, also when the registration is then
  // refused with 400, and empty when the sign-in itself fails. Device and key ids are logged as
  // decoded, also for refused callbacks: "..%2Fescape" as "../escape" and "AA+C" as "AA C".
  struct Case {
    std::string target;
    std::string cookies;
    int status;
    const char* result;
    const char* user;
    const char* device_id;
    std::string key_id;
  } cases[] = {
      {Callback("s1", "secret-code-1"), "state=s1; nonce=n1; pkce=v1", 200, "ok", "alice", "dev-1", key_ids},
      {Callback("s2", "secret-code-2"), "state=s1; nonce=n1; pkce=v1", 401, "unauthorized", "", "dev-1", key_ids},
      {Callback("s1", "secret-code-3", "..%2Fescape"), "state=s1; nonce=n1; pkce=v1", 400, "bad_request", "alice",
       "../escape", key_ids},
      {Callback("s1", "secret-code-4", "dev-2", "AA+C"), "state=s1; nonce=n1; pkce=v1", 400, "bad_request", "alice",
       "dev-2", "AA C " + Mac().encryption_key_id},
  };
  for (const Case& c : cases) EXPECT_EQ(Send("GET", c.target, c.cookies)->status, c.status) << c.target;

  const std::vector<std::string> lines = Lines(ReadText(log));
  // Four lines for five requests: the plain GET /register above must not add one. The requests
  // went out one after the other, so line i belongs to case i.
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
  // Two tokens differ in their times and signature but share the encoded header at the front. The
  // first 20 characters lie within that header, so finding them would betray any ID token of this
  // peer.
  EXPECT_THAT(ReadText(log), ::testing::Not(HasSubstr(peer_.IDToken("n1").substr(0, 20))));
}

// ---- PKCE and the provider's key set, at a test provider of the test's own

// The server with the client whose ID tokens the provider signs with its key
// "ec-1" (ES256) and that authenticates with form fields, which the setting
// picks over the HTTP Basic that the provider also lists; registrations go
// through the provider's development login.
class AtTheProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider has to be up first, because the server asks for its discovery document at start
    // and exits when that fails.
    ASSERT_TRUE(provider_.WaitServing()) << ReadText(provider_dir_ / "provider.stderr");
    Settings settings = Lanyard::DefaultSettings(dir_);
    settings["OIDCISSUER"] = provider_.issuer();
    settings["PSSO_CLIENT_ID"] = kPostClient.id;
    settings["PSSO_CLIENT_SECRET"] = kPostClient.secret();
    settings["LANYARD_OIDC_TOKEN_AUTH"] = "client_secret_post";
    settings["PSSO_REDIRECT_URI"] = "http://127.0.0.1/register";
    settings["PSSO_SCOPE"] = "openid";
    // Called after the defaults are filled in and before the server starts, so a derived fixture
    // can replace any of them. SetUp runs on the finished object, so the override is the one that
    // is reached.
    MoreSettings(settings);
    server_.emplace(dir_, settings);
    ASSERT_TRUE(server_->WaitServing()) << server_->Stderr();
  }

  virtual void MoreSettings(Settings&) {}

  // A sign-in started at route `start` and completed at the provider: the
  // callback's path and query, and the cookies that go with it.
  std::pair<std::string, std::string> SignInFrom(const char* start) {
    auto started = Exchange(server_->port(), Request("GET", start));
    // An empty pair means that the sign-in did not get through; SignIn passes it on without adding
    // parameters to it.
    if (!started || started->status != 302) return {};
    std::string cookies;
    for (const auto& [name, value] : started->headers) {
      // Keeps the part before the first ";", as a browser sends a cookie back without its
      // attributes, and joins the parts with "; " in the order they were set. The case without a
      // verifier relies on that order, since it cuts out "; pkce=..." and so needs another cookie
      // before it.
      if (name == "Set-Cookie") cookies += (cookies.empty() ? "" : "; ") + value.substr(0, value.find(';'));
    }
    auto back = SignInAt(*started->Header("Location"), "alice");
    EXPECT_TRUE(back) << back.error();
    constexpr std::string_view kClient = "http://127.0.0.1/";
    if (!back || !back->starts_with(kClient)) return {};
    return {back->substr(kClient.size() - 1), cookies};
  }

  // Phase one and the sign-in at the provider: the registration callback
  // (with device `n`'s parameters) and the cookies that go with it.
  std::pair<std::string, std::string> SignIn(int n) {
    auto callback = SignInFrom("/register");
    if (callback.first.empty()) return {};
    // Device 0 is "dev-A", device 1 is "dev-B" and so on. They all register the same Mac's keys.
    const std::string id(1, static_cast<char>('A' + n));
    callback.first += "&deviceUUID=dev-" + id + "&" + KeyParameters(Mac());
    return callback;
  }

  int Complete(const std::pair<std::string, std::string>& callback) {
    auto r = Exchange(server_->port(), "GET " + callback.first + " HTTP/1.1\r\nHost: localhost\r\nCookie: " +
                                           callback.second + "\r\nConnection: close\r\n\r\n");
    // 0 stands for no answer. It is no HTTP status, so it can't equal an expected one.
    return r ? r->status : 0;
  }

  TempDir provider_dir_;
  // Built from provider_dir_, which therefore has to be declared before it.
  OwnProvider provider_{provider_dir_};
  TempDir dir_;
  std::optional<Lanyard> server_;
};

// The provider asks every sign-in for a PKCE challenge and gives the code
// only for its verifier: a callback whose "pkce" cookie holds another
// verifier is refused there, and the cookie cannot be left out.
TEST_F(AtTheProvider, TheCodeGoesOnlyWithItsVerifier) {
  // The argument names the key to leave out of the published set; an empty one leaves out none, so
  // the tokens of this client can be verified.
  ASSERT_TRUE(provider_.ServeKeySet(""));
  struct Case {
    const char* what;
    std::function<std::string(std::string)> cookies;
    int status;
    const char* line;
  } cases[] = {
      {"another verifier",
       [](std::string cookies) {
         // The replacement has the 43 characters of a real verifier, so the provider refuses it
         // because it does not fit the challenge and not for its shape.
         return std::regex_replace(cookies, std::regex("pkce=[^;]*"), "pkce=" + std::string(43, 'A'));
       },
       401, "\nError exchanging tokenoauth2: cannot fetch token: status 400, error \"invalid_grant\"\n"},
      {"no verifier", [](std::string cookies) { return std::regex_replace(cookies, std::regex("; pkce=[^;]*"), ""); },
       401, "\nno code verifier in cookies\n"},
      {"its own verifier", [](std::string cookies) { return cookies; }, 200, "\ntoken valid.\n"},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    // A sign-in of its own for each row, since every row needs a code that has not been used and
    // the challenge that was sent for it.
    auto callback = SignIn(i);
    // Without this cookie the replacements would change nothing, and the rows would not test what
    // they say.
    ASSERT_THAT(callback.second, HasSubstr("pkce=")) << c.what;
    callback.second = c.cookies(callback.second);
    const std::size_t mark = server_->Stdout().size();
    EXPECT_EQ(Complete(callback), c.status) << c.what;
    EXPECT_THAT(server_->Stdout().substr(mark), HasSubstr(c.line)) << c.what;
  }
}

// The provider's answers carry no caching headers, so the kept set may be
// replaced whenever none of its keys verifies a token: once per callback.
TEST_F(AtTheProvider, AKeyIdNotKeptIsFetchedOnce) {
  // Leaves out "ec-1", the key that signs this client's tokens, so the server fetches a set that
  // can't verify them and keeps it.
  ASSERT_TRUE(provider_.ServeKeySet("ec-1"));
  EXPECT_EQ(Complete(SignIn(0)), 401) << "signed with a key the provider does not publish yet";
  // One fetch for the whole callback: a set that has just been fetched and lacks the key is not
  // asked for again before the token is refused.
  EXPECT_EQ(provider_.KeySetRequests(), 1);
  EXPECT_THAT(server_->Stdout(), HasSubstr("\nFailed to verify ID Token\n"));

  ASSERT_TRUE(provider_.ServeKeySet(""));
  EXPECT_EQ(Complete(SignIn(1)), 200) << "the kept set lacks the key: one more fetch";
  EXPECT_EQ(provider_.KeySetRequests(), 2);
  EXPECT_EQ(Complete(SignIn(2)), 200) << "the kept set has it";
  // The sequence is 1, 2, 2: the first callback fetches, the second finds its key missing and
  // fetches again, the third uses what is kept.
  EXPECT_EQ(provider_.KeySetRequests(), 2);
}

// Callbacks that need the key set while it is being fetched wait for that
// one fetch.
TEST_F(AtTheProvider, ConcurrentCallbacksShareOneFetch) {
  constexpr int kCallbacks = 4;
  // Holds the key set back for 3 s, so that the callbacks started together below all arrive while
  // the first fetch is still open.
  ASSERT_TRUE(provider_.ServeKeySet("", 3s));
  std::vector<std::pair<std::string, std::string>> callbacks;
  // The sign-ins are done beforehand, one by one. What then runs in parallel is just the
  // callbacks, which need the key set at nearly the same moment.
  for (int i = 0; i < kCallbacks; ++i) callbacks.push_back(SignIn(i));
  std::vector<std::future<int>> statuses;
  for (const auto& callback : callbacks) {
    // The async policy gives each callback its own thread. A deferred one would not run until
    // get(), one after the other, and the test would no longer show a shared fetch.
    statuses.push_back(std::async(std::launch::async, [&] { return Complete(callback); }));
  }
  for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  // Four callbacks and one request. A fetch per callback would give 4 here, although all the
  // statuses would still be 200.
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
  // Each field that has to be masked carries the word "secret" in its value, so one search at the
  // end covers them all. X-Seen comes twice to show that other fields are printed, with a line for
  // each value.
  auto psso = Send("POST", "/profile", "session=cookie-secret",
                   "Authorization: Bearer top-secret\r\nBearer: also-secret\r\nX-Seen: a\r\nX-Seen: b\r\n"
                   "Proxy-Authorization: Basic proxy-secret\r\nx-api-key: key-secret\r\nX-Auth-Token: token-secret\r\n"
                   "Set-Cookie: set-secret\r\n",
                   body);
  EXPECT_EQ(psso->status, 403);
  EXPECT_EQ(*psso->Header("Content-Type"), "application/json");
  const std::string doc =
      R"({"code":"com.apple.psso.required","details":{"AuthURL":"https://idp.lanyard.test/auth","Package":{"ManifestURL":"https://mdm.test/app.plist"},"ProfileURL":""}})";
  EXPECT_EQ(psso->body, doc);
  const std::string out = server_->Stdout().substr(mark);
  // The line after "headers" is "[masked]" for this request and blank for the one further down,
  // which brings no credentials.
  EXPECT_THAT(out, HasSubstr("Request for /profile endpoint\nprofile endpoint request body:" + protocol::Base64Std(body) +
                             "\nheaders\n[masked]\n"));
  EXPECT_THAT(out, HasSubstr("\nAuthorization [masked]\n"));
  EXPECT_THAT(out, HasSubstr("\nBearer [masked]\n"));
  // "x-api-key" was sent in small letters and is printed as "X-Api-Key": masking has to work
  // whatever the capitals of the name.
  for (const char* field : {"Cookie", "Proxy-Authorization", "X-Api-Key", "X-Auth-Token", "Set-Cookie"}) {
    EXPECT_THAT(out, HasSubstr("\n" + std::string(field) + " [masked]\n"));
  }
  EXPECT_THAT(out, HasSubstr("\nX-Seen a\nX-Seen b\n"));
  EXPECT_THAT(out, HasSubstr("\nrequest contains MDM_CAN_REQUEST_PSSO_CONFIG, redirecting\nsending back:" + doc + "\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("secret")));

  mark = Mark();
  // The words in small letters don't count: the comparison minds capitals, so this request is
  // relayed to the MDM server like any other.
  auto relayed = Send("POST", "/profile", "", "", "mdm_can_request_psso_config");
  EXPECT_EQ(relayed->status, 200);
  // The peer sends the profile as application/octet-stream. For a profile the server puts its own
  // type in place of the MDM server's.
  EXPECT_EQ(*relayed->Header("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_EQ(relayed->body, Peer::kProfile);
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
  // These 27 characters are placed at the end of the body to show where reading stops. At the
  // limit, 1,048,549 fillers and the words make exactly 1,048,576 bytes and are seen: 403. One
  // filler more pushes the last letter out, the server reads up to "CONFI", and the request is
  // relayed: 200.
  const std::string words = "MDM_CAN_REQUEST_PSSO_CONFIG";
  // `announced` sets a Content-Length other than the body's size; 0 means the true one. There is
  // no "Connection: close", because the test goes on to check whether the server keeps the
  // connection.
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
    // In the 8 MiB row just 1 MiB is sent and the connection stays open, so a server that waited
    // for the rest would not answer.
    ASSERT_TRUE(connection.Send(c.request));
    auto r = connection.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const std::string out = server_->Stdout().substr(mark);
    if (!c.logged_body.empty()) {
      EXPECT_THAT(out, HasSubstr(std::string("Request for /profile endpoint\n") + (c.cut ? "error reading body\n" : "") +
                                 "profile endpoint request body:" + protocol::Base64Std(c.logged_body) + "\n"));
    }
    // The token route refuses its long body without this line, hence a count of 0 for that row as
    // well.
    EXPECT_EQ(Count(out, "error reading body"), c.cut ? 1u : 0u);
    // Part of the body may still be on its way. On a connection kept open, those bytes would be
    // taken for the start of the next request, so the server has to say that it closes and then do
    // it.
    if (c.cut || c.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(connection.AtEnd());
    } else {
      // A body within the limit was read to its end, so the same connection takes another request;
      // a GET on this route answers 405.
      ASSERT_TRUE(connection.Send("GET /profile HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto next = connection.ReadResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 405);
    }
  }
}

// What comes back from the MDM server: an error's body goes out with its own
// status and content type and nosniff, never as an enrollment profile; no
// answer is 500. Redirects are followed five times at most, each to the same
// origin or to https: a plain-HTTP service elsewhere is never asked.
TEST_F(SignIn, MDMAnswersFailuresAndRedirects) {
  constexpr char kAspen[] = "application/x-apple-aspen-config";
  constexpr char kText[] = "text/plain; charset=utf-8";
  struct Case {
    const char* what;
    std::string url;
    int status;
    std::string content_type;
    std::string body;
    // An empty text is found in any line, so the "unset" row asks for a logged failure without
    // fixing its words.
    const char* logged = "";  // in the logger line of a 500
  } cases[] = {
      {"error status", peer_.base() + "/mdm/error", 503, "application/json", R"({"error":"down"})"},
      {"unreachable", "http://127.0.0.1:1/profile", 500, kText, "Internal Server Error\n", "Couldn't connect"},
      {"unset", "", 500, kText, "Internal Server Error\n"},
      {"five redirects, same origin", peer_.base() + "/mdm/hops?n=5", 200, kAspen, Peer::kProfile},
      {"six redirects", peer_.base() + "/mdm/hops?n=6", 500, kText, "Internal Server Error\n", "more than 5 redirects"},
      {"redirect to plain HTTP at another port", peer_.base() + "/mdm/away", 500, kText, "Internal Server Error\n",
       "redirect refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The address is read at start, so each row runs a server of its own, which is stopped at the
    // end of the loop.
    settings_["PSSO_MDMPROFILEURL"] = c.url;
    ASSERT_TRUE(Serve());
    auto r = Send("POST", "/profile", "", "", "enroll");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(*r->Header("Content-Type"), c.content_type);
    EXPECT_EQ(r->body, c.body);
    // nullopt expects the field to be absent: the profile itself goes out without it, and every
    // other answer carries it.
    const std::optional<std::string> nosniff = c.status == 200 ? std::nullopt : std::optional("nosniff");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), nosniff);
    if (c.status == 500) {
      const auto lines = LoggerTexts(server_->Stderr(), std::time(nullptr) - 30, std::time(nullptr));
      // The first line is the one logged at start, the second the failure. A failure logged twice
      // would be noticed here.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], HasSubstr(c.logged));
    } else if (c.status == 503) {
      EXPECT_THAT(server_->Stdout(), HasSubstr("MDM server answered with status 503"));
    }
    EXPECT_TRUE(server_->process().Running());
    server_->process().Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
  }
}

TEST_F(SignIn, AProfileRequestInFlightFinishesBeforeTheShutdown) {
  settings_["PSSO_MDMPROFILEURL"] = peer_.base() + "/mdm/slow";
  ASSERT_TRUE(Serve());
  std::optional<Response> answer;
  std::thread request([&] { answer = Send("POST", "/profile", "", "", "enroll"); });
  // Time for the request to get through the server to the peer, which holds its answer for 2 s.
  // The signal then comes while the server is waiting for it; sent too early, it could end the
  // server before there was a request to finish.
  std::this_thread::sleep_for(500ms);
  server_->process().Signal(SIGINT);
  // The thread writes `answer`, so it has to be joined before the checks below read it.
  request.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "late profile");
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
}

TEST_F(SignIn, AnMDMSlowerThanTheTimeLimitIsAFailure) {
  // Longer than the server is willing to wait, and longer than the 34 s allowed below, so an
  // answer in time can come from the server's own limit and not from the peer.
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
  // The code decodes to "a&b#c+d/e=f g". Put into the new address as it is, its "&" or "#" would
  // end the parameter early, so it is encoded again. The blank, which came as "+", goes out as
  // "%20", while a real plus stays "%2B".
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
  // Without a code there is nothing to mask, and the line stays bare. Index 0 is the line with the
  // client's address.
  EXPECT_EQ(StdoutSince(mark)[1], "code:");
}

// The device's address with the access token in it, split off.
std::optional<std::string> AccessToken(const std::optional<Response>& r) {
  constexpr std::string_view kResults = "apple-remotemanagement-user-login://authentication-results?access-token=";
  // No answer, another status or another address all give nullopt, so a token is returned for a
  // complete redirect to the device and nothing else.
  if (!r || r->status != 308 || !r->Header("Location") || !r->Header("Location")->starts_with(kResults)) {
    return std::nullopt;
  }
  return r->Header("Location")->substr(kResults.size());
}

// The Authorization field with which the device brings its access token back.
std::string Bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token) + "\r\n"; }

// With LANYARD_ENROLLMENT_SIGN_IN the auth route checks the provider's
// callback as registration does, and instead of the code hands the device an
// access token of the server's own, which the profile route takes once.
TEST_F(SignIn, EnrollmentSignInGuardsTheProfile) {
  settings_["LANYARD_ENROLLMENT_SIGN_IN"] = "true";
  ASSERT_TRUE(Serve());
  const auto valid = [this] { return R"({"access_token":"at","id_token":")" + peer_.IDToken("n1") + "\"}"; };
  struct AuthCallback {
    const char* what;
    std::string cookies;
    std::string state;
    std::function<std::string()> token_answer;
    // nullptr skips the check for the row where the provider refuses the code, since that line
    // carries the text of the exchange error.
    const char* refusal;  // the line before "error verifying token"
  } refused[] = {
      {"no state cookie", "nonce=n1; pkce=v1", "s1", valid, "no state in cookies"},
      {"state mismatch", "state=s1; nonce=n1; pkce=v1", "s2", valid, "state did not match"},
      {"code refused", "state=s1; nonce=n1; pkce=v1", "s1", nullptr, nullptr},
      {"nonce mismatch", "state=s1; nonce=n2; pkce=v1", "s1", valid, "nonce did not match"},
  };
  for (const AuthCallback& c : refused) {
    SCOPED_TRACE(c.what);
    peer_.token_answer_ = c.token_answer;
    const std::size_t mark = Mark();
    auto r = Send("GET", "/auth?code=the-code&state=" + c.state, c.cookies);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "Unauthorized\n");
    // A refused sign-in must not send the device on, with or without a token.
    EXPECT_FALSE(r->Header("Location"));
    const std::vector<std::string> lines = StdoutSince(mark);
    // Makes sure that the indexes 1, 3 and size() - 2 used below exist.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "code: [masked]");
    EXPECT_EQ(lines[3], "verify token");
    if (c.refusal != nullptr) {
      EXPECT_EQ(lines[lines.size() - 2], c.refusal);
    }
    EXPECT_EQ(lines.back(), "error verifying token");
  }

  peer_.token_answer_ = valid;
  std::vector<std::string> tokens;
  // The same callback twice, which the peer accepts. The two tokens have to differ, so a token is
  // made afresh for each sign-in and doesn't derive from the code or the state.
  for (int i = 0; i < 2; ++i) {
    auto r = Send("GET", "/auth?code=the-code&state=s1", "state=s1; nonce=n1; pkce=v1");
    const std::optional<std::string> token = AccessToken(r);
    ASSERT_TRUE(token) << (r ? r->status : 0);
    EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}"))) << *token;
    tokens.push_back(*token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(peer_.codes_.back(), "the-code");

  // The order of the rows matters. The first token is shown in the wrong scheme before it is used,
  // and is still good afterwards: a refused attempt doesn't spend it. Its proper use does, so the
  // same request gets 401 right after, while the second token still works.
  struct Enrollment {
    const char* what;
    std::string headers;
    std::string body;
    int status;
  } enrollments[] = {
      {"the PSSO-required document needs no token", "", "MDM_CAN_REQUEST_PSSO_CONFIG", 403},
      {"no token", "", "enroll", 401},
      {"the code is no token", Bearer("the-code"), "enroll", 401},
      {"the token in another scheme", "Authorization: Basic " + tokens[0] + "\r\n", "enroll", 401},
      {"the token", Bearer(tokens[0]), "enroll", 200},
      {"the token once more", Bearer(tokens[0]), "enroll", 401},
      {"the other token, the scheme in lower case", "Authorization: bearer " + tokens[1] + "\r\n", "enroll", 200},
  };
  for (const Enrollment& e : enrollments) {
    SCOPED_TRACE(e.what);
    auto r = Send("POST", "/profile", "", e.headers, e.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, e.status);
    if (e.status == 401) {
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r->body, "Unauthorized\n");
    } else if (e.status == 200) {
      EXPECT_EQ(r->body, Peer::kProfile);
    }
  }
  EXPECT_THAT(server_->Stdout(), HasSubstr("\nno valid enrollment access token, refusing the enrollment profile\n"));
  // Looks through the whole output for the tokens and the code, so it also covers what was printed
  // for the refused attempts.
  for (const std::string& secret : {tokens[0], tokens[1], std::string("the-code")}) {
    EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr(secret)));
  }
}


// An enrollment with a real sign-in: the login route, the provider's
// development login, the auth route's access token, and the enrollment
// profile for it, once.
class EnrollmentAtTheProvider : public AtTheProvider {
 protected:
  void MoreSettings(Settings& settings) override {
    // The MDM server is started here because its address has to be in the settings before the
    // server under test starts.
    httpd::Router router;
    (void)router.Handle(
        "/profile", [](httpd::ResponseWriter& w, const httpd::Request&) { w.Write("the profile"); }, {});
    mdm_ = std::make_unique<ServedRouter>(std::move(router));
    // The redirect now leads to the auth route, on the same host without a port as in the base
    // fixture, so SignInFrom can cut it the same way and returns "/auth?code=...".
    settings["PSSO_REDIRECT_URI"] = "http://127.0.0.1/auth";
    settings["PSSO_MDMPROFILEURL"] = mdm_->url("/profile");
    settings["LANYARD_ENROLLMENT_SIGN_IN"] = "true";
  }
  std::unique_ptr<ServedRouter> mdm_;
};

TEST_F(EnrollmentAtTheProvider, TheSignInEarnsOneProfile) {
  const auto [callback, cookies] = SignInFrom("/login");
  ASSERT_TRUE(callback.starts_with("/auth?code=")) << callback;
  // "/auth?code=" has 11 characters. For "/auth?code=abc&state=s" the "&" is at 14, and the 14 -
  // 11 = 3 characters from there are the code.
  const std::string code = callback.substr(11, callback.find('&') - 11);
  // Kept as a function because the test sends the very same callback twice, once to earn the token
  // and once after the code is spent.
  auto complete = [&] {
    return Exchange(server_->port(), "GET " + callback + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookies +
                                         "\r\nConnection: close\r\n\r\n");
  };
  const std::optional<std::string> token = AccessToken(complete());
  ASSERT_TRUE(token) << server_->Stdout();
  EXPECT_NE(*token, code);
  EXPECT_EQ(token->size(), 43u);

  auto profile = [&](const std::string& headers) {
    auto r = Exchange(server_->port(), "POST /profile HTTP/1.1\r\nHost: localhost\r\n" + headers +
                                           "Content-Length: 6\r\nConnection: close\r\n\r\nenroll");
    // Status 0 with an empty body stands for no answer, which matches none of the expectations
    // below.
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  };
  EXPECT_EQ(profile("").first, 401);
  EXPECT_EQ(profile(Bearer(code)).first, 401);
  // The two refusals above have not used the token up, and this request does: the same one on the
  // next line gets 401.
  EXPECT_EQ(profile(Bearer(*token)), std::pair(200, std::string("the profile")));
  EXPECT_EQ(profile(Bearer(*token)).first, 401);
  // The provider takes its code once: the same callback again earns nothing.
  auto again = complete();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr(*token)));
}

}  // namespace
