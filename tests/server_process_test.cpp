// The shipped server as a process: its lines and exit statuses, shutdown on
// signals, the router's answers, the discovery documents and nonce records.
#include "protocol/base64.h"
#include "tests/support/held_port.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::ElementsAre;

constexpr char kJWKSRoute[] = "/.well-known/jwks.json";
constexpr char kAASARoute[] = "/.well-known/apple-app-site-association";
constexpr char kIssuerMessage[] =
    "Issuer is not defined! Set environment variable PSSO_ISSUER that matches your issuer in the PSSO extension";

// Ends with a newline, so a test appends whole request lines to it. It holds four lines, which
// puts the first request line at index 4 when the output is split.
std::string FirstStartStdout() {
  return std::string("Version: ") + LANYARD_VERSION + "\nRunning local...\nChecking JWKS\n" +
         "No flat file JWKS stored, creating one\n";
}

// An empty status gives false, and so does death by a signal: WEXITSTATUS has a meaning only once
// WIFEXITED is true.
bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The current service key of a server with `settings`, as stored.
std::optional<protocol::SigningKey> StoredKey(const Settings& settings) {
  // Opens the store from the test process with the server's settings, so the result is what was
  // stored and not what the server holds in memory. A failed open is turned into the same kind of
  // error as a failed Load, so one check covers both and gives nullopt.
  auto records = testing_support::OpenRecords(settings);
  auto ring = records ? records->signing_keys->Load() : std::unexpected(records.error());
  if (!ring) return std::nullopt;
  return ring->current;
}

// The key set document that the stored service key record of a server with
// `settings` must give.
std::string ExpectedJWKS(const Settings& settings) {
  const std::optional<protocol::SigningKey> key = StoredKey(settings);
  // This text equals no served document, so a missing key shows up as a failed comparison with a
  // readable reason.
  if (!key) return "no key";
  return R"({"keys":[{"kty":"EC","use":"sig","crv":"P-256","kid":")" + key->KID + R"(","x":")" + key->X +
         R"(","y":")" + key->Y + R"(","alg":"ES256"}]})";
}

// How many nonce records a server with `settings` keeps.
std::size_t NonceRecords(const Settings& settings) {
  // A store that can't be opened counts as 0. The tests that call this expect at least one record,
  // so such a failure can't pass for the right answer.
  auto records = testing_support::OpenRecords(settings);
  return records ? records->records->NonceCount() : 0;
}

// The app-site-association document, byte for byte.
constexpr char kAASA[] =
    R"({"authsrv":{"apps":[)"
    R"("LANYARD000.dev.lanyard.psso.extension",)"
    R"("LANYARD000.dev.lanyard.psso.agent",)"
    R"("LANYARD000.dev.lanyard.psso.login",)"
    R"("LANYARD000.dev.lanyard.psso.menubar",)"
    R"("LANYARD000.dev.lanyard.psso.settings",)"
    R"("LANYARD000.dev.lanyard.psso.keychain",)"
    R"("LANYARD000.dev.lanyard.psso.enroll",)"
    R"("LANYARD000.dev.lanyard.psso.helper",)"
    R"("LANYARD000.dev.lanyard.psso.ssh",)"
    R"("LANYARD000.dev.lanyard.psso.vpn",)"
    R"("LANYARD000.dev.lanyard.psso.mail",)"
    R"("LANYARD000.dev.lanyard.psso.browser",)"
    R"("LANYARD000.dev.lanyard.psso.terminal",)"
    R"("LANYARD000.dev.lanyard.psso.files",)"
    R"("LANYARD000.dev.lanyard.psso.print",)"
    R"("LANYARD000.dev.lanyard.psso.wifi",)"
    R"("LANYARD000.dev.lanyard.psso.smartcard",)"
    R"("LANYARD000.dev.lanyard.psso.recovery",)"
    R"("LANYARD000.dev.lanyard.psso.diagnostics")"
    R"(]}})";

// Every answer carries one Date and one Content-Length.
void ExpectFraming(const Response& r, std::size_t content_length) {
  // Counting catches a header that was sent twice, which comparing a value alone could miss. The
  // length is a parameter and not taken from the body because an answer to HEAD announces the
  // length of a body it doesn't carry.
  EXPECT_EQ(r.Count("Date"), 1);
  EXPECT_EQ(r.Count("Content-Length"), 1);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(content_length));
}

// Fixture for one server at a time. A test first edits settings_, then calls Serve(), or fills
// server_ itself when the server is expected to stop during start-up. Output and exit status are
// read through server_, which stays set after the process has ended.
class ServerProcess : public ::testing::Test {
 protected:
  // The umask is inherited by the server process and decides the modes of what it creates. Fixing
  // it at 022 makes the exact mode checks on nonce records independent of the shell that runs the
  // tests: under 077, a directory asked for with 0750 would come out as 0700.
  void SetUp() override {
    ::umask(022);
    settings_ = Lanyard::DefaultSettings(dir_);
    // Taken before any server starts, as the lower end of the time span that LoggerLines() hands
    // to LoggerTexts.
    started_ = std::time(nullptr);
  }

  // Starts the server with settings_ and waits until it serves.
  bool Serve(const std::string& name = "lanyard") {
    // Replaces an earlier server, whose object is destroyed first. Settings are passed here, so
    // later changes to settings_ need another start.
    server_.emplace(dir_, settings_, name);
    const bool serving = server_->WaitServing();
    // Read only after the wait, because the port comes from what the server reports.
    port_ = server_->port();
    return serving;
  }

  // Stops the server with SIGINT; true when it ended with status 0.
  bool Interrupt() {
    server_->process().Signal(SIGINT);
    return ExitedWith(server_->WaitExit(), 0);
  }

  // Takes the whole of stderr so far, so an ElementsAre check on the result also proves that no
  // other logger line was written.
  std::vector<std::string> LoggerLines() const {
    return LoggerTexts(server_->Stderr(), started_, std::time(nullptr));
  }

  // Uses the address as configured, so a test that changes PSSO_ADDRESS gets the matching line
  // without further work.
  std::string Starting() const { return "Server is starting on " + settings_.at("PSSO_ADDRESS"); }

  // Needs a successful Serve() before it, since port_ is 0 until then. Callers must check the
  // optional before they look at the answer.
  std::optional<Response> Get(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Exchange(port_, Request(method, target, body));
  }

  // Declared before server_ and so destroyed after it: the directory is still there while the
  // server object is torn down.
  TempDir dir_;
  int port_ = 0;  // the port the running server reported
  Settings settings_;
  std::time_t started_ = 0;
  // Optional so that a test can change settings_ before the server exists, and can start a second
  // one in the same directory.
  std::optional<Lanyard> server_;
};

// --- start and stop ---------------------------------------------------------

TEST_F(ServerProcess, FirstStartPrintsItsLinesAndInterruptClosesIdleConnections) {
  ASSERT_TRUE(Serve());
  // A connection that never sends a request, and a kept-alive one that has
  // been answered: both are idle and must not hold the shutdown up.
  Connection silent(port_);
  Connection kept(port_);
  ASSERT_TRUE(kept.Send("GET /nonce HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto answered = kept.ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);

  ASSERT_TRUE(Interrupt());
  // Both ends are checked after the server has exited with 0, so neither idle connection kept it
  // running. The silent connection leaves no request line, which is why stdout holds just the one
  // for /nonce.
  EXPECT_TRUE(kept.AtEnd());
  EXPECT_TRUE(silent.AtEnd());
  EXPECT_EQ(server_->Stdout(), FirstStartStdout() + "Request for /nonce\n");
  EXPECT_THAT(LoggerLines(), ElementsAre(Starting(), "Server is shutting down due to interrupt"));
}

TEST_F(ServerProcess, RestartReadsTheStoredKey) {
  ASSERT_TRUE(Serve("first"));
  ASSERT_TRUE(Interrupt());
  // Read after the first server has ended and before the second starts, so the later comparison
  // spans exactly one restart.
  const std::optional<protocol::SigningKey> key = StoredKey(settings_);
  ASSERT_TRUE(key);

  ASSERT_TRUE(Serve("second"));
  ASSERT_TRUE(Interrupt());
  // The whole output is compared: it must have the line about reading the key and not the one
  // about creating it.
  EXPECT_EQ(server_->Stdout(),
            std::string("Version: ") + LANYARD_VERSION + "\nRunning local...\nChecking JWKS\njwks file exists. reading\n");
  const std::optional<protocol::SigningKey> kept = StoredKey(settings_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->KID, key->KID);
  // The key id alone could survive a rewritten record; comparing the Pem too shows that the key
  // itself was kept.
  EXPECT_EQ(kept->Pem, key->Pem);
}

// The parameter is the value of PSSO_ISSUER: nullopt removes the variable, while an empty string
// leaves it set but empty. Both must be treated as no issuer.
class MissingIssuer : public ServerProcess, public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(MissingIssuer, StopsWith255AfterCreatingTheKey) {
  if (GetParam()) {
    settings_["PSSO_ISSUER"] = *GetParam();
  } else {
    settings_.erase("PSSO_ISSUER");
  }
  // Started directly and not with Serve(), because this server is expected to exit without ever
  // serving.
  server_.emplace(dir_, settings_);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 255));
  // The complete first-start output, together with the stored key below, fixes the order: the key
  // is created before the issuer is checked.
  EXPECT_EQ(server_->Stdout(), FirstStartStdout());
  EXPECT_THAT(LoggerLines(), ElementsAre(kIssuerMessage));
  const std::optional<protocol::SigningKey> key = StoredKey(settings_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Category, "currentKey");
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, MissingIssuer,
                         ::testing::Values(std::nullopt, std::optional<std::string>("")));

// The directory URI is checked at start, after the issuer; a refused one
// stops the server before it listens, with one logger line.
TEST_F(ServerProcess, DirectoryURIOtherThanOneLdapsServerStopsWith255) {
  const struct {
    const char* uri;
    const char* line;
  } cases[] = {
      {"ldap://127.0.0.1:6636",
       R"(Directory refused: LANYARD_LDAP_URI "ldap://127.0.0.1:6636": the scheme is not ldaps; )"
       "give ldaps://host or ldaps://host:port"},
      {"", R"(Directory refused: LANYARD_LDAP_URI "": not an absolute URI; give ldaps://host or ldaps://host:port)"},
      {"ldaps://h/\x1b[2J",
       R"(Directory refused: LANYARD_LDAP_URI "ldaps://h/\u001b[2J": not an absolute URI; )"
       "give ldaps://host or ldaps://host:port"},
  };
  for (const auto& c : cases) {
    settings_["LANYARD_LDAP_URI"] = c.uri;
    server_.emplace(dir_, settings_, "refused");
    EXPECT_TRUE(ExitedWith(server_->WaitExit(), 255)) << c.uri;
    // Exactly one line is expected in each round, so the output of an earlier round must not be
    // carried over.
    EXPECT_THAT(LoggerLines(), ElementsAre(c.line));
  }
}

TEST_F(ServerProcess, HTTPSByDefaultFailsWithoutTheTLSFiles) {
  // With the variable gone the server falls back to TLS and looks for its certificate in dir_,
  // where there is none. The starting line still comes first, since the files are opened after it,
  // and the status is 1, not the 255 of a refused issuer or directory URI.
  settings_.erase("USE_HTTPS");
  server_.emplace(dir_, settings_);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 1));
  EXPECT_THAT(LoggerLines(), ElementsAre(Starting(), "Server failed to start due to err: open " +
                                                         (dir_ / "fullchain.pem") + ": no such file or directory"));
}

TEST_F(ServerProcess, PortInUseFailsWithStatus1) {
  testing_support::HeldPort holder;
  const std::string taken = holder.address();
  // An empty address means that no port could be held, and the test would prove nothing.
  ASSERT_NE(taken, "");
  settings_["PSSO_ADDRESS"] = taken;

  server_.emplace(dir_, settings_);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 1));
  // Released only after the server has exited, so the port is taken for the whole of its start-up.
  holder.Release();
  EXPECT_THAT(LoggerLines(), ElementsAre(Starting(), "Server failed to start due to err: listen tcp " + taken +
                                                         ": bind: address already in use"));
}

struct RefusedSetting {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // or underscores, as GoogleTest requires.
  const char* name;
  const char* variable;
  const char* value;
};

class RefusedSettings : public ServerProcess, public ::testing::WithParamInterface<RefusedSetting> {};

TEST_P(RefusedSettings, StopStartUpNamingTheSetting) {
  settings_[GetParam().variable] = GetParam().value;
  server_.emplace(dir_, settings_);
  const std::optional<int> status = server_->WaitExit();
  // Requires a normal exit before the status is read, so a crash can't count as a refusal. The
  // exact status and wording are left open; only the variable's name must be in the single logger
  // line.
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::vector<std::string> lines = LoggerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(GetParam().variable), std::string::npos) << lines[0];
}

// Some values are refused only for what they work out to: "/a/../aasa" cleans to "/aasa", the
// duplicate gives the nonce endpoint the path already used by the key set, and
// 18446744073709551616 is 2^64, one more than a 64-bit unsigned count can hold.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettings,
    ::testing::Values(RefusedSetting{"Empty", "PSSO_ENDPOINTNONCE", ""},
                      RefusedSetting{"Relative", "PSSO_ENDPOINTJWKS", "jwks.json"},
                      RefusedSetting{"Unclean", "PSSO_ENDPOINTAPPLESITEASSOC", "/a/../aasa"},
                      RefusedSetting{"Duplicate", "PSSO_ENDPOINTNONCE", "/.well-known/jwks.json"},
                      RefusedSetting{"ZeroCount", "LANYARD_DIRECTORY_CHECKS", "0"},
                      RefusedSetting{"EmptyCount", "LANYARD_NONCE_RATE", ""},
                      RefusedSetting{"NegativeCount", "LANYARD_NONCE_BURST", "-1"},
                      RefusedSetting{"BlankInCount", "LANYARD_NONCE_RECORDS", " 10"},
                      RefusedSetting{"CountOverflows", "LANYARD_NONCE_RECORDS", "18446744073709551616"}),
    [](const auto& test) { return std::string(test.param.name); });

class UseHTTPS : public ServerProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(UseHTTPS, OnlyExactlyTrueServesTLS) {
  settings_["USE_HTTPS"] = GetParam();  // and no TLS files exist
  // A server that tried TLS would fail on the missing files and never serve, so reaching this
  // point already shows plain HTTP.
  ASSERT_TRUE(Serve());
  auto r = Get("GET", "/nonce");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The empty string is a set value and gives plain HTTP, unlike an unset variable, which means TLS.
INSTANTIATE_TEST_SUITE_P(Values, UseHTTPS, ::testing::Values("TRUE", "1", "yes", ""));

TEST_F(ServerProcess, InterruptLetsTheRequestInFlightFinish) {
  ASSERT_TRUE(Serve());
  Connection slow(port_);
  ASSERT_TRUE(slow.Send(
      "POST /nonce HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer shows the server is reading this request.
  auto interim = slow.ReadResponse(/*head=*/true);
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);

  server_->process().Signal(SIGINT);
  // Waits for the line so that the second signal arrives when the shutdown is already under way.
  ASSERT_TRUE(WaitForText(server_->stderr_path(), "Server is shutting down due to interrupt", 10s));
  server_->process().Signal(SIGINT);  // changes nothing
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !refused && std::chrono::steady_clock::now() < deadline;) {
    // Each turn opens a new connection and drops it at once. The loop is needed because the
    // listener may close a little after the shutdown line is written.
    refused = !Connection(port_).connected();
  }
  EXPECT_TRUE(refused) << "still accepting connections while shutting down";

  // These are the 7 bytes that Content-Length announced. Until they arrive the request is
  // unfinished, and the server must wait for it although it no longer accepts connections.
  ASSERT_TRUE(slow.Send("a=1&b=2"));
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(R"({"Nonce":")")) << r->body;
  // Tells the client not to reuse the connection, which the server is about to close.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
  // One shutdown line only, although SIGINT was sent twice.
  EXPECT_THAT(LoggerLines(), ElementsAre(Starting(), "Server is shutting down due to interrupt"));
}

TEST_F(ServerProcess, TerminateEndsAtOnceWithoutShutdownLines) {
  ASSERT_TRUE(Serve());
  server_->process().Signal(SIGTERM);
  const std::optional<int> status = server_->WaitExit();
  ASSERT_TRUE(status);
  // The process is killed by the signal and has no exit status of its own, so ExitedWith() would
  // be false here for any code.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_THAT(LoggerLines(), ElementsAre(Starting()));
}

// --- router -----------------------------------------------------------------

struct RouterCase {
  const char* method;
  const char* target;
  int status;
  const char* location;  // nullptr: none
  const char* body;      // as received
};

TEST_F(ServerProcess, RouterMatchesExactlyAndRedirectsToCleanPaths) {
  ASSERT_TRUE(Serve());
  const char* not_found = "404 page not found\n";
  // A wrong case or a trailing slash is simply not found, while doubled slashes and dot segments
  // are redirected with the query kept: "//nonce?x=1" goes to "/nonce?x=1". A redirected GET
  // carries a small link as its body, a redirected POST none.
  const RouterCase cases[] = {
      {"GET", "/nothing", 404, nullptr, not_found},
      {"GET", "/", 404, nullptr, not_found},
      {"GET", "/nonce/", 404, nullptr, not_found},
      {"GET", "/Nonce", 404, nullptr, not_found},
      {"POST", "/.well-known/jwks.json/", 404, nullptr, not_found},
      {"GET", "//nonce?x=1", 301, "/nonce?x=1", "<a href=\"/nonce?x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/./nonce", 301, "/nonce", "<a href=\"/nonce\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../nonce", 301, "/nonce", "<a href=\"/nonce\">Moved Permanently</a>.\n\n"},
      {"POST", "//nonce", 301, "/nonce", ""},
  };
  for (const RouterCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Get(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Comparing with nullopt checks that the header is absent, which is stricter than checking for
    // an empty value.
    EXPECT_EQ(r->Header("Location"), c.location ? std::optional<std::string>(c.location) : std::nullopt);
    ExpectFraming(*r, r->body.size());
    if (c.status == 404) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
  }

  auto head = Get("HEAD", "//nonce?x=1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->Header("Location"), "/nonce?x=1");
  EXPECT_EQ(head->body, "");
  // ExpectFraming isn't used here because the announced length isn't compared, only that the
  // header occurs once.
  EXPECT_EQ(head->Count("Date"), 1);
  EXPECT_EQ(head->Count("Content-Length"), 1);
  EXPECT_EQ(server_->Stdout(), FirstStartStdout());  // no handler ran
}

// --- discovery documents ----------------------------------------------------

TEST_F(ServerProcess, ServesBothDocumentsByteForByteForEveryMethod) {
  ASSERT_TRUE(Serve());
  // Must come after Serve(), since the first start creates the key that this document is built
  // from.
  const std::string jwks = ExpectedJWKS(settings_);
  const std::string aasa = kAASA;
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    // The query and the body must change nothing, for any of the three methods.
    auto key_set = Get(method, std::string(kJWKSRoute) + "?ignored=1", "a=1");
    ASSERT_TRUE(key_set);
    EXPECT_EQ(key_set->status, 200);
    EXPECT_EQ(key_set->body, jwks);
    EXPECT_EQ(key_set->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(key_set->Count("Cache-Control"), 0);
    ExpectFraming(*key_set, jwks.size());

    auto association = Get(method, kAASARoute, "a=1");
    ASSERT_TRUE(association);
    EXPECT_EQ(association->status, 200);
    EXPECT_EQ(association->body, aasa);
    EXPECT_EQ(association->Header("Content-Type"), "text/plain; charset=utf-8");
    // 1800 seconds is half an hour. The key set carries no Cache-Control at all, so a client isn't
    // told to hold on to an old key.
    EXPECT_EQ(association->Header("Cache-Control"), "max-age=1800");
    ExpectFraming(*association, aasa.size());
  }
  for (const char* route : {kJWKSRoute, kAASARoute}) {
    auto head = Get("HEAD", route);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // Compares pointers, not text. This works because the loop takes its values from the same two
    // arrays.
    ExpectFraming(*head, route == kJWKSRoute ? jwks.size() : aasa.size());
  }

  // Uses a connection of its own in place of Get(), because the client's local port is needed for
  // the address line expected below.
  Connection client(port_);
  ASSERT_TRUE(client.Send(Request("GET", kAASARoute)));
  ASSERT_TRUE(ParseResponse(client.ReadToEnd()));
  const std::string out = server_->Stdout();
  // These lines name the document without its leading slash, unlike the "/nonce" line.
  EXPECT_NE(out.find("Request for .well-known/jwks.json\n"), std::string::npos);
  EXPECT_NE(out.find("Request for .well-known/apple-app-site-association\nClient IP address: 127.0.0.1:" +
                     std::to_string(client.local_port()) + "\n"),
            std::string::npos)
      << out;
}

TEST_F(ServerProcess, KeySetFollowsTheRecordWhileServed) {
  ASSERT_TRUE(Serve("first"));
  const std::string before = ExpectedJWKS(settings_);
  auto served = Get("GET", kJWKSRoute);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, before);
  // A replaced record, with an empty key id, which is published as it is.
  {
    // A second opening of the store while the server is running. The block closes it again before
    // the polling starts.
    auto records = testing_support::OpenRecords(settings_);
    ASSERT_TRUE(records) << records.error().text;
    auto ring = records->signing_keys->Load();
    ASSERT_TRUE(ring);
    ring->current.KID = "";
    // 43 characters is the length of a 32-byte P-256 coordinate in unpadded base64url: 256 bits at
    // 6 per character, rounded up.
    ring->current.X = std::string(43, 'x');
    ring->current.Y = std::string(43, 'y');
    ASSERT_TRUE(records->signing_keys->Put(*ring));
  }
  const std::string replaced = R"({"keys":[{"kty":"EC","use":"sig","crv":"P-256","kid":"","x":")" +
                               std::string(43, 'x') + R"(","y":")" + std::string(43, 'y') + R"(","alg":"ES256"}]})";
  // The server reads its keys every 2 s.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(100ms)) {
    // Five seconds leave room for two of the server's reads. On a timeout the loop ends with the
    // last answer, and the comparison after it then fails and shows that body.
    served = Get("GET", kJWKSRoute);
    ASSERT_TRUE(served);
    if (served->body == replaced || std::chrono::steady_clock::now() > deadline) break;
  }
  EXPECT_EQ(served->body, replaced);
  // The line ends in a space because the published key id is empty.
  EXPECT_TRUE(WaitForText(server_->stdout_path(), "Key set changed: publishing \n", 1s));
  ASSERT_TRUE(Interrupt());

  // Shows that a restart takes the replaced record as it is and doesn't create a new key over it.
  ASSERT_TRUE(Serve("second"));
  served = Get("GET", kJWKSRoute);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, replaced);
}

TEST_F(ServerProcess, KeySetAtAConfiguredRouteKeepsItsLine) {
  settings_["PSSO_ENDPOINTJWKS"] = "/keys";
  ASSERT_TRUE(Serve());
  auto moved = Get("GET", "/keys");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, ExpectedJWKS(settings_));
  auto old = Get("GET", kJWKSRoute);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 404);
  // The line keeps the default name although the route is now /keys, and the 404 for the old route
  // adds nothing.
  EXPECT_EQ(server_->Stdout(), FirstStartStdout() + "Request for .well-known/jwks.json\n");
}

// --- nonces -----------------------------------------------------------------

TEST_F(ServerProcess, NonceIsAnsweredAndRecorded) {
  ASSERT_TRUE(Serve());
  // Taken before and after the requests to bracket the moment of issue. If they are 1000 and 1001,
  // a lifetime of 300 seconds allows a TTL from 1300 to 1301.
  const std::time_t before = std::time(nullptr);
  auto first = Get("GET", "/nonce");
  auto second = Get("POST", "/nonce?x=1", "y=2");
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(first && second);

  // 32 bytes give 44 characters in padded base64, of which the last is a single '='.
  static const std::regex answer(R"re(^\{"Nonce":"([A-Za-z0-9+/]{43}=)"\}$)re");
  std::vector<std::string> nonces;
  for (const Response* r : {&*first, &*second}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    ExpectFraming(*r, r->body.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r->body, m, answer)) << r->body;
    // Copied out of the match, because m is used again below for the record's text.
    const std::string nonce = m[1];
    nonces.push_back(nonce);

    const std::optional<std::string> bytes = protocol::DecodeBase64Std(nonce);
    ASSERT_TRUE(bytes && bytes->size() == 32);
    // The record is named by the hex of the decoded bytes. The base64 text could hold a '/', which
    // would split the file name.
    const std::string path = dir_ / ("nonce/" + protocol::Hex(*bytes) + ".json");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly this.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    static const std::regex record(R"re(^\{"Nonce":"([^"]*)","Category":"nonce","TTL":(\d+),"Device":"","User":""\}$)re");
    const std::string content = ReadText(path);
    ASSERT_TRUE(std::regex_match(content, m, record)) << content;
    EXPECT_EQ(m[1], nonce);
    const std::int64_t ttl = std::stoll(m[2]);
    EXPECT_GE(ttl, before + 300);
    EXPECT_LE(ttl, after + 300);
  }
  EXPECT_NE(nonces[0], nonces[1]);

  struct stat dir {};
  ASSERT_EQ(::stat((dir_ / "nonce").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  // Exactly one entry for each nonce, so no temporary file was left beside the records.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "nonce"), {}), 2);
  EXPECT_EQ(server_->Stdout(), FirstStartStdout() + "Request for /nonce\nRequest for /nonce\n");
}

TEST_F(ServerProcess, NonceWithoutItsParentDirectoryAnswersEmpty) {
  // The parent is missing as well as the last part. The server doesn't create it, so the save
  // fails, yet the answer is still 200 with an empty body.
  settings_["PSSO_NONCEPATH"] = dir_ / "absent/nonce";
  ASSERT_TRUE(Serve());
  auto r = Get("GET", "/nonce");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  ExpectFraming(*r, 0);

  // Save prints its error, and the handler prints it again.
  const std::vector<std::string> lines = Lines(server_->Stdout());
  // Four start-up lines, one request line and the same error twice make seven.
  ASSERT_EQ(lines.size(), 7u) << server_->Stdout();
  EXPECT_EQ(lines[4], "Request for /nonce");
  const std::regex error("^open " + (dir_ / "absent/nonce/") + "[0-9a-f]{64}\\.json: no such file or directory$");
  EXPECT_TRUE(std::regex_match(lines[5], error)) << lines[5];
  EXPECT_EQ(lines[6], lines[5]);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

// A flood of nonce requests from one client runs into its rate limit; another
// client, and the other routes, are served as before, and refused requests
// leave no record behind.
TEST_F(ServerProcess, NonceFloodFromOneClientIsRefusedWhileOthersAreServed) {
  settings_["LANYARD_NONCE_RATE"] = "1";
  settings_["LANYARD_NONCE_BURST"] = "5";
  ASSERT_TRUE(Serve());
  std::vector<int> statuses;
  std::optional<Response> refused;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // The third argument sets the client's address, which is what the limit tells clients apart
    // by.
    auto r = Exchange(port_, Request("GET", "/nonce"), "127.0.0.1");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    if (r->status == 429) refused = r;
  }
  // The burst, and one more for each second that the flood took.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto served = std::count(statuses.begin(), statuses.end(), 200);
  EXPECT_GE(served, 5);
  // took is cut to whole seconds, so one more is allowed for the lost fraction. A flood of 2.7 s
  // can earn 2 requests beyond the burst of 5, and the bound is 6 + 2 = 8.
  EXPECT_LE(served, 6 + took.count());
  // Every answer is either 200 or 429, with no third outcome.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 20 - served);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_EQ(refused->body, "Too Many Requests\n");

  auto other = Exchange(port_, Request("GET", "/nonce"), "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_NE(other->body.find("\"Nonce\""), std::string::npos);
  // The address that was just refused can still fetch the key set, so the limit belongs to the
  // nonce route and not to the client as a whole.
  auto jwks = Exchange(port_, Request("GET", kJWKSRoute), "127.0.0.1");
  ASSERT_TRUE(jwks);
  EXPECT_EQ(jwks->status, 200);
  // The one added is the nonce given to the second client.
  EXPECT_EQ(NonceRecords(settings_), static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), 200) + 1));
}


// Nonce records are capped: at the cap the route answers 503 until expired
// records are deleted, and writes nothing.
TEST_F(ServerProcess, NonceRecordsStopAtTheirCap) {
  settings_["LANYARD_NONCE_RECORDS"] = "3";
  ASSERT_TRUE(Serve());
  std::vector<int> statuses;
  std::optional<Response> refused;
  for (int i = 0; i < 5; ++i) {
    auto r = Get("GET", "/nonce");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    if (r->status == 503) refused = r;
  }
  // The order matters: the first three requests fill the cap, and both later ones are refused, so
  // a refusal doesn't free a place.
  EXPECT_THAT(statuses, ElementsAre(200, 200, 200, 503, 503));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Header("Retry-After"), "60");  // the sweep interval
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  EXPECT_EQ(NonceRecords(settings_), 3u);
}

}  // namespace
