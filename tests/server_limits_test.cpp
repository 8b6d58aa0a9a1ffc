// The shipped server under hostile input and load: redirects that could
// split the answer or leave our host, a body far larger than any route
// reads, more connections from one client than there are descriptors,
// sign-in and enrollment requests hung on slow peers, and callbacks beyond
// their rate.
#include "pkg/httpd/router.h"
#include "tests/support/gate.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/served_router.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Peak resident memory of a process, in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class ServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = Lanyard::DefaultSettings(dir_);
    started_ = std::time(nullptr);
  }

  bool Serve(const std::vector<std::string>& launcher = {}) {
    server_.emplace(dir_, settings_, "lanyard", launcher);
    const bool serving = server_->WaitServing();
    port_ = server_->port();
    return serving;
  }

  TempDir dir_;
  int port_ = 0;  // the port the running server reported
  Settings settings_;
  std::time_t started_ = 0;
  std::optional<Lanyard> server_;
};

// Where a browser goes with a Location: it drops tabs and line breaks from
// the text, reads a backslash as a slash, and resolves against the page.
std::string BrowserHost(const std::string& location, int port) {
  std::string cleaned;
  for (char c : location) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cleaned.push_back(c == '\\' ? '/' : c);
  }
  auto reference = boost::urls::parse_uri_reference(cleaned);
  if (!reference) return "unparsable";
  boost::urls::url resolved;
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (!boost::urls::resolve(boost::urls::parse_uri(page).value(), *reference, resolved)) return "unresolvable";
  return std::string(resolved.encoded_host());
}

TEST_F(ServerLimits, RedirectsNeitherSplitTheAnswerNorLeaveOurHost) {
  ASSERT_TRUE(Serve());
  const std::pair<const char*, const char*> cases[] = {
      {"/%0d%0aX-Injected:%20yes//", "/%0D%0AX-Injected:%20yes/"},
      {"/%0d%0aX//", "/%0D%0AX/"},
      {"/%09/evil.example//", "/%09/evil.example/"},
      {"/%5Cevil.example//?q=%0d", "/%5Cevil.example/?q=%0d"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    auto r = Exchange(port_, Request("GET", target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->Count("X-Injected"), 0);
    ASSERT_TRUE(r->Header("Location"));
    const std::string sent = *r->Header("Location");
    EXPECT_EQ(sent, location);
    for (char c : sent) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '\\') << "byte " << int(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(BrowserHost(sent, port_), "127.0.0.1");
  }
}

TEST_F(ServerLimits, OversizedTokenBodyIsRefusedUnreadAndUnkept) {
  ASSERT_TRUE(Serve());
  const pid_t pid = server_->process().pid();
  const long before = PeakKiB(pid);
  ASSERT_GT(before, 0);

  constexpr std::size_t kBody = 9 << 20;
  Connection c(port_);
  ASSERT_TRUE(c.Send("POST /token HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(kBody) + "\r\n\r\n"));
  std::thread sender([&c] {
    const std::string chunk = "assertion=" + std::string((64 << 10) - 10, 'a');
    for (std::size_t sent = 0; sent < kBody && c.Send(chunk); sent += chunk.size()) {
    }
  });
  auto r = c.ReadResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(server_->Stdout().find("Request for /token"), std::string::npos);  // no handler ran

  const long after = PeakKiB(pid);
  EXPECT_LT(after - before, 8 << 10) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(ServerLimits, IdleConnectionsBeyondTheDescriptorLimitLeaveOtherClientsServed) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 1200u) << "the test needs room for its own connections";

  ASSERT_TRUE(Serve({"prlimit", "--nofile=1024:1024"}));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  std::this_thread::sleep_for(500ms);  // the server meets all of them

  Connection other(port_, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(Request("GET", "/.well-known/jwks.json")));
  auto r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with("{\"keys\":[")) << r->body;

  // At most one line a second about it, instead of one per failed accept.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  int http_lines = 0;
  for (const std::string& line : LoggerTexts(server_->Stderr(), started_, std::time(nullptr))) {
    if (line.starts_with("http: ")) ++http_lines;
  }
  EXPECT_LE(http_lines, seconds.count() + 2) << server_->Stderr();
}

// A provider whose code exchange and an MDM server whose profile answer only
// once the gate opens, both served in this process.
class SlowPeers {
 public:
  SlowPeers() {
    namespace http = boost::beast::http;
    httpd::Router router;
    (void)router.Handle("/.well-known/openid-configuration", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.Write(R"({"issuer":")" + url() + R"(","authorization_endpoint":")" + url("/authorize") +
              R"(","token_endpoint":")" + url("/token") + R"(","jwks_uri":")" + url("/jwks") + R"("})");
    });
    for (const char* path : {"/token", "/mdm"}) {
      (void)router.Handle(path, [this](httpd::ResponseWriter& w, const httpd::Request&) {
        gate.Pass();
        httpd::Error(w, "too late", http::status::bad_request);
      }, {.max_body = 64 << 10});
    }
    served_ = std::make_unique<ServedRouter>(std::move(router));
  }
  ~SlowPeers() { gate.Open(); }  // before the server waits for its handlers

  std::string url(std::string_view path = "") const { return served_->url(path); }

  Gate gate;

 private:
  std::unique_ptr<ServedRouter> served_;
};

// More enrollment and registration requests than there are handler threads
// hang on their peers; a login still finds a thread at once.
TEST_F(ServerLimits, SignInRequestsHungOnSlowPeersLeaveLoginsServed) {
  SlowPeers peers;
  settings_["LANYARD_HANDLER_THREADS"] = "4";
  settings_["OIDCISSUER"] = peers.url();
  settings_["PSSO_MDMPROFILEURL"] = peers.url("/mdm");
  ASSERT_TRUE(Serve());

  constexpr int kEach = 3;
  std::vector<std::unique_ptr<Connection>> hung;
  for (int i = 0; i < kEach; ++i) {
    hung.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(hung.back()->Send(Request("POST", "/profile", "enrollment-request")));
    hung.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(hung.back()->Send("GET /register?code=x&state=x HTTP/1.1\r\nHost: localhost\r\n"
                                  "Cookie: state=x; nonce=x; pkce=x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(peers.gate.AwaitWaiting(4));

  const auto start = std::chrono::steady_clock::now();
  auto login = Exchange(port_, Request("POST", "/token", "platform_sso_version=1.0&assertion=not.a.token"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);  // a login that fails: answered empty by the handler
  EXPECT_EQ(login->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(peers.gate.AwaitWaiting(2 * kEach)) << "only " << peers.gate.waiting() << " held at once";

  peers.gate.Open();
  for (auto& connection : hung) {
    auto r = connection->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 503);
  }
}

// Callbacks (registrations with a code, the auth route) beyond the rate of
// their client address are answered 429; other clients and the first phase
// of a registration are not held back.
TEST_F(ServerLimits, SignInCallbacksBeyondTheirRateGet429) {
  settings_["LANYARD_SIGN_IN_RATE"] = "1";
  settings_["LANYARD_SIGN_IN_BURST"] = "2";
  ASSERT_TRUE(Serve());
  const std::string callback =
      "GET /register?code=x&state=x HTTP/1.1\r\nHost: localhost\r\nCookie: state=x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* source;
    std::string request;
    int status;
  } cases[] = {
      {"127.0.0.2", Request("GET", "/auth?code=c"), 308},
      {"127.0.0.2", Request("GET", "/auth?code=c"), 308},
      {"127.0.0.2", Request("GET", "/auth?code=c"), 429},
      {"127.0.0.2", callback, 429},
      {"127.0.0.2", Request("GET", "/register"), 302},
      {"127.0.0.3", Request("GET", "/auth"), 400},
      {"127.0.0.3", callback, 401},
      {"127.0.0.3", callback, 429},
      {"127.0.0.3", Request("GET", "/register"), 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.request.substr(0, c.request.find('\r')));
    auto r = Exchange(port_, c.request, c.source);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 429) {
      EXPECT_EQ(r->body, "Too Many Requests\n");
      const int retry_after = std::stoi(r->Header("Retry-After").value_or("0"));
      EXPECT_TRUE(retry_after >= 1 && retry_after <= 60) << retry_after;  // a token a minute
    }
  }
  EXPECT_EQ(Count(server_->Stdout(), "too many sign-in callbacks from 127.0.0.2\n"), 2u);
  EXPECT_EQ(Count(server_->Stdout(), "too many sign-in callbacks from 127.0.0.3\n"), 1u);
}

}  // namespace
