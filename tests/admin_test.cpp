// The shipped server's admin listener (/healthz, /metrics) and audit log, as
// a process: what they serve and write, how start-up refuses bad settings,
// and what shutdown and SIGHUP do to them.
#include "tests/support/held_port.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::HasSubstr;

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The value of the sample `series` (name and labels exactly as written) in
// the text format, or nothing when it is absent.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  for (const std::string& line : Lines(text)) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    settings_ = Lanyard::DefaultSettings(dir_);
    settings_["LANYARD_ADMIN_ADDRESS"] = "127.0.0.1:0";
  }

  // Starts the server and waits until its listeners listen.
  bool Serve() {
    server_.emplace(dir_, settings_);
    if (!server_->WaitServing()) return false;
    port_ = server_->port();
    if (!settings_.contains("LANYARD_ADMIN_ADDRESS")) return true;
    const std::optional<int> admin_port = AdminPort(*server_);
    admin_port_ = admin_port.value_or(0);
    return admin_port.has_value();
  }

  std::optional<Response> Public(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Exchange(port_, Request(method, target, body));
  }
  std::optional<Response> Admin(std::string_view method, std::string_view target) {
    return Exchange(admin_port_, Request(method, target));
  }
  std::string Metrics() {
    auto answer = Admin("GET", "/metrics");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : "";
  }

  // Runs promtool's check of the text format (its own parser and lint) on
  // `text`; its output, empty when it passed.
  std::string Promtool(const std::string& text) {
    const std::string input = dir_ / "metrics.txt";
    { std::ofstream(input) << text; }
    ChildProcess check(SpawnOptions{.argv = {LANYARD_PROMTOOL, "check", "metrics"},
                                    .environment = CurrentEnvironment(),
                                    .stdin_path = input,
                                    .stdout_path = dir_ / "promtool.out",
                                    .stderr_path = dir_ / "promtool.out"});
    const std::optional<int> status = check.Wait(30s);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return "";
    return "promtool failed: " + ReadText(dir_ / "promtool.out");
  }

  TempDir dir_;
  int port_ = 0;
  int admin_port_ = 0;
  Settings settings_;
  std::optional<Lanyard> server_;
};

TEST_F(AdminListener, ServesHealthAndMetricsOnItsOwnPortOnly) {
  ASSERT_TRUE(Serve());

  auto health = Admin("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  auto metrics = Admin("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  auto head = Admin("HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto post = Admin("POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("Allow"), "GET, HEAD");

  // Neither listener serves the other's routes.
  for (const char* route : {"/healthz", "/metrics"}) {
    auto answer = Public("GET", route);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << route;
  }
  auto nonce = Admin("GET", "/nonce");
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->status, 404);
}

TEST_F(AdminListener, CountsPublicRequestsByRouteStatusAndResult) {
  const double started = static_cast<double>(std::time(nullptr));
  ASSERT_TRUE(Serve());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Public("GET", "/nonce"));
  ASSERT_TRUE(Public("GET", "/.well-known/jwks.json"));
  ASSERT_TRUE(Public("GET", "/no/such/route"));
  ASSERT_TRUE(Public("GET", "//nonce"));
  ASSERT_TRUE(Public("POST", "/token", "platform_sso_version=1.0&assertion=not.a.token"));
  ASSERT_TRUE(Public("POST", "/token", "platform_sso_version=2.0&assertion=not.a.token"));
  ASSERT_TRUE(Public("GET", "/token"));
  ASSERT_TRUE(Admin("GET", "/no/such/admin/route"));  // the admin listener's own are not counted

  const std::string text = Metrics();
  const std::pair<std::string, double> expected[] = {
      {R"(lanyard_http_requests_total{route="/nonce",code="200"})", 2},
      {R"(lanyard_http_requests_total{route="/.well-known/jwks.json",code="200"})", 1},
      {R"(lanyard_http_requests_total{route="/token",code="200"})", 3},
      {R"(lanyard_http_requests_total{route="other",code="404"})", 1},
      {R"(lanyard_http_requests_total{route="other",code="301"})", 1},
      {R"(lanyard_http_request_duration_seconds_count{route="/nonce"})", 2},
      {R"(lanyard_http_request_duration_seconds_bucket{route="/nonce",le="+Inf"})", 2},
      {R"(lanyard_http_request_duration_seconds_count{route="/.well-known/apple-app-site-association"})", 0},
      {R"(lanyard_logins_total{result="bad_request"})", 1},
      {R"(lanyard_logins_total{result="ok"})", 0},
      {R"(lanyard_refreshes_total{result="ok"})", 0},
      {R"(lanyard_refreshes_total{result="refused"})", 0},
      {R"(lanyard_directory_check_duration_seconds_count)", 0},
      {R"(lanyard_directory_checks_in_flight)", 0},
      {R"(lanyard_directory_checks_waiting)", 0},
      {R"(lanyard_nonce_records)", 2},
      {R"(lanyard_tls_handshake_failures_total)", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(Sample(text, series), value) << series << "\n" << text;

  const std::optional<double> start = Sample(text, "process_start_time_seconds");
  ASSERT_TRUE(start) << text;
  EXPECT_GE(*start, started - 1);
  EXPECT_LE(*start, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_EQ(Promtool(text), "");
}

TEST_F(AdminListener, CountsOpenConnections) {
  ASSERT_TRUE(Serve());
  Connection first(port_);
  Connection second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  // A connection is surely accepted once a request on it has been answered.
  ASSERT_TRUE(first.Send("GET /nonce HTTP/1.1\r\nHost: x\r\n\r\n") && first.ReadResponse());
  ASSERT_TRUE(second.Send("GET /nonce HTTP/1.1\r\nHost: x\r\n\r\n") && second.ReadResponse());
  EXPECT_EQ(Sample(Metrics(), "lanyard_open_connections"), 2);
}

TEST_F(AdminListener, CountsFailedTLSHandshakes) {
  settings_["USE_HTTPS"] = "true";
  const std::string key = settings_["PSSO_TLSPRIVATEKEYPATH"];
  const std::string chain = settings_["PSSO_TLSCERTIFICATECHAINPATH"];
  ChildProcess make(SpawnOptions{.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", chain,
                                          "-subj", "/CN=localhost", "-days", "2"},
                                 .environment = CurrentEnvironment(),
                                 .stdout_path = dir_ / "openssl.out",
                                 .stderr_path = dir_ / "openssl.out"});
  ASSERT_TRUE(ExitedWith(make.Wait(30s), 0)) << ReadText(dir_ / "openssl.out");
  ASSERT_TRUE(Serve());

  Connection plain(port_);  // plain HTTP where TLS is expected
  ASSERT_TRUE(plain.Send("GET /nonce HTTP/1.1\r\nHost: x\r\n\r\n"));
  plain.ReadToEnd();
  ASSERT_TRUE(WaitForText(server_->stderr_path(), "TLS handshake error", 10s));
  const std::string text = Metrics();
  EXPECT_EQ(Sample(text, "lanyard_tls_handshake_failures_total"), 1) << text;
  EXPECT_EQ(Promtool(text), "");
}

// From the start of shutdown /healthz says 503, while the public listener
// still finishes the request it is serving.
TEST_F(AdminListener, HealthTurnsUnavailableWhenShutdownBegins) {
  ASSERT_TRUE(Serve());
  Connection pending(port_);
  ASSERT_TRUE(pending.Send("GET /nonce HTTP/1.1\r\nHost: x\r\n"));  // the header is not complete yet
  std::this_thread::sleep_for(200ms);  // the server has read the first bytes

  server_->process().Signal(SIGINT);
  ASSERT_TRUE(WaitForText(server_->stderr_path(), "Server is shutting down due to interrupt", 10s));
  auto health = Admin("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "shutting down\n");

  ASSERT_TRUE(pending.Send("\r\n"));
  auto answer = pending.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
}

// The admin listener takes 32 connections; held open idle, they neither
// keep a probe out nor stay open past the listener's 5 s.
TEST_F(AdminListener, IdleConnectionsNeitherKeepAProbeOutNorStay) {
  ASSERT_TRUE(Serve());
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<Connection>(admin_port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(300ms);  // all of them accepted
  const auto opened = std::chrono::steady_clock::now();

  Connection probe(admin_port_);
  ASSERT_TRUE(probe.Send(Request("GET", "/healthz")));
  ASSERT_TRUE(probe.Readable(2s)) << "the probe waited behind idle connections";
  auto health = probe.ReadResponse();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  EXPECT_TRUE(idle.back()->AtEnd(7s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 4s);
}

// A browser led to the listener by a hostile page's DNS name names that
// host; only the listener's own names are answered (the public listener
// looks at no Host).
TEST_F(AdminListener, RefusesRequestsNamingAnotherHost) {
  ASSERT_TRUE(Serve());
  const std::string port = std::to_string(admin_port_);
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"localhost", 200},
      {"rebind.example:" + port, 421},
      {"rebind.example", 421},
      {"127.0.0.1:" + std::to_string(admin_port_ + 1), 421},
  };
  for (const auto& c : cases) {
    auto r = Exchange(admin_port_, "GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
    if (r->status == 421) {
      EXPECT_EQ(r->body, "421 Misdirected Request") << c.host;
    }
  }
  auto public_answer = Exchange(port_, "GET /nonce HTTP/1.1\r\nHost: rebind.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(public_answer);
  EXPECT_EQ(public_answer->status, 200);
  EXPECT_THAT(server_->Stderr(), ::testing::Not(HasSubstr("beyond loopback")));
}

TEST_F(AdminListener, WarnsWhenListeningBeyondLoopback) {
  settings_["LANYARD_ADMIN_ADDRESS"] = "0.0.0.0:0";
  server_.emplace(dir_, settings_);
  ASSERT_TRUE(server_->WaitServing());
  ASSERT_TRUE(WaitForText(server_->stderr_path(), "Admin listener is reachable beyond loopback", 10s))
      << server_->Stderr();
  std::smatch port;
  const std::string log = server_->Stderr();
  ASSERT_TRUE(std::regex_search(log, port, std::regex("Admin listener is listening on 0\\.0\\.0\\.0:([0-9]+)\n")));
  auto health = Exchange(std::stoi(port[1]), Request("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

struct BadAddress {
  const char* name;
  const char* public_address;
  const char* use_https;
  const char* admin_address;
  const char* message;
};

// Refused before anything listens, so the addresses need not be free.
class RefusedAdminAddress : public AdminListener, public ::testing::WithParamInterface<BadAddress> {};

TEST_P(RefusedAdminAddress, StopsStartUpNamingTheSetting) {
  settings_["PSSO_ADDRESS"] = GetParam().public_address;
  settings_["USE_HTTPS"] = GetParam().use_https;
  settings_["LANYARD_ADMIN_ADDRESS"] = GetParam().admin_address;
  server_.emplace(dir_, settings_);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 255));
  EXPECT_THAT(server_->Stderr(), HasSubstr(std::string("LANYARD_ADMIN_ADDRESS: ") + GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAdminAddress,
    ::testing::Values(
        BadAddress{"PublicPort", "127.0.0.1:8443", "false", "127.0.0.1:8443", "port 8443 is the public listener's"},
        BadAddress{"PublicPortOtherHost", "127.0.0.1:8443", "false", "[::1]:8443",
                   "port 8443 is the public listener's"},
        BadAddress{"DefaultHTTPPort", "", "false", "127.0.0.1:80", "port 80 is the public listener's"},
        BadAddress{"DefaultHTTPSPort", "", "true", "127.0.0.1:443", "port 443 is the public listener's"},
        BadAddress{"NoPort", "127.0.0.1:8443", "false", "localhost",
                   "\"localhost\" is not host:port with a port from 0 to 65535"},
        BadAddress{"NamedPort", "127.0.0.1:8443", "false", "127.0.0.1:http",
                   "\"127.0.0.1:http\" is not host:port with a port from 0 to 65535"},
        BadAddress{"PortTooLarge", "127.0.0.1:8443", "false", "127.0.0.1:65536",
                   "\"127.0.0.1:65536\" is not host:port with a port from 0 to 65535"}),
    [](const ::testing::TestParamInfo<BadAddress>& test) { return test.param.name; });

TEST_F(AdminListener, AdminPortInUseFailsWithStatus1) {
  testing_support::HeldPort holder;
  const std::string taken = holder.address();
  ASSERT_NE(taken, "");
  settings_["LANYARD_ADMIN_ADDRESS"] = taken;

  server_.emplace(dir_, settings_);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 1));
  holder.Release();
  EXPECT_THAT(server_->Stderr(),
              HasSubstr("Admin listener failed to start due to err: listen tcp " + taken + ": bind: address already in use"));
}

// --- audit log ---------------------------------------------------------------

class AuditLog : public AdminListener {
 protected:
  void SetUp() override {
    AdminListener::SetUp();
    settings_.erase("LANYARD_ADMIN_ADDRESS");
    log_ = dir_ / "audit.log";
    settings_["LANYARD_AUDIT_LOG"] = log_;
  }

  std::vector<boost::json::object> Entries(const std::string& path) {
    std::vector<boost::json::object> entries;
    for (const std::string& line : Lines(ReadText(path))) entries.push_back(boost::json::parse(line).as_object());
    return entries;
  }

  std::string log_;
};

TEST_F(AuditLog, RecordsEachTokenPostWithItsClient) {
  ASSERT_TRUE(Serve());
  Connection connection(port_);
  const std::string body = "platform_sso_version=1.0&assertion=not.a.token";
  ASSERT_TRUE(connection.Send("POST /token HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(connection.ReadResponse());
  ASSERT_TRUE(Public("GET", "/token"));  // asks for nothing: not recorded
  ASSERT_TRUE(Public("POST", "/token", "platform_sso_version=2.0&assertion=not.a.token"));

  const auto entries = Entries(log_);
  ASSERT_EQ(entries.size(), 2u) << ReadText(log_);
  EXPECT_EQ(entries[0].at("event"), "login");
  EXPECT_EQ(entries[0].at("result"), "bad_request");
  EXPECT_EQ(std::string(entries[0].at("client").as_string()), "127.0.0.1:" + std::to_string(connection.local_port()));
  EXPECT_EQ(entries[0].at("user"), "");
  EXPECT_THAT(std::string(entries[0].at("time").as_string()),
              ::testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z)"));
  EXPECT_EQ(entries[1].at("event"), "token");
  EXPECT_EQ(entries[1].at("result"), "bad_request");
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AuditLog, SIGHUPReopensTheRotatedFile) {
  ASSERT_TRUE(Serve());
  ASSERT_TRUE(Public("POST", "/token", "platform_sso_version=1.0"));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);

  server_->process().Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(log_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(log_)) << "not reopened on SIGHUP";
  ASSERT_TRUE(server_->process().Running());
  ASSERT_TRUE(Public("POST", "/token", "platform_sso_version=2.0"));

  EXPECT_EQ(Entries(log_ + ".1").size(), 1u);
  EXPECT_EQ(Entries(log_).size(), 1u);
  server_->process().Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(server_->WaitExit(), 0));
}

TEST_F(AuditLog, AFileThatCannotBeOpenedStopsStartUp) {
  // A link at the path is not followed: the lines would land where it points.
  std::ofstream(dir_ / "victim") << "kept\n";
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "linked.log");
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {dir_ / "missing/audit.log", "open: No such file or directory"},
      {dir_ / "linked.log", "open: a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    settings_["LANYARD_AUDIT_LOG"] = c.path;
    server_.emplace(dir_, settings_);
    EXPECT_TRUE(ExitedWith(server_->WaitExit(), 255)) << c.path;
    EXPECT_THAT(server_->Stderr(), HasSubstr("LANYARD_AUDIT_LOG: audit log " + c.path + ": " + c.why));
  }
  EXPECT_EQ(ReadText(dir_ / "victim"), "kept\n");
}

// Without an audit log SIGHUP keeps its default action, as before there was one.
TEST_F(AuditLog, WithoutOneSIGHUPEndsTheProcess) {
  settings_.erase("LANYARD_AUDIT_LOG");
  ASSERT_TRUE(Serve());
  server_->process().Signal(SIGHUP);
  const std::optional<int> status = server_->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
}

}  // namespace
