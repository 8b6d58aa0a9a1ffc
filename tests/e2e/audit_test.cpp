// The audit log and the login metrics end to end: build/lanyard with
// LANYARD_AUDIT_LOG and LANYARD_ADMIN_ADDRESS against the test directory's
// slapd, driven by the device library.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Lanyard;

// A user of the test directory, and passwords.
constexpr auto& kUser = testing_support::kDirectoryUser;
constexpr auto& kPassword = testing_support::kDirectoryPassword;
// Distinctive enough that searching the audit log for it cannot match other text by chance.
constexpr char kWrongPassword[] = "alice-wrong-staple";

// Expects one JSON object on each line. A line that is empty or cut off makes parse throw, and so
// fails the test that reads the log.
std::vector<json::object> AuditEntries(const std::string& path) {
  std::vector<json::object> entries;
  std::istringstream lines(testing_support::ReadText(path));
  for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line).as_object());
  return entries;
}

// The value of `series` (name and labels as written) in a metrics text.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name keeps a series from matching a longer one that starts the same,
    // such as one ending in "_sum". The value starts one character past the name: after a name of
    // 20 characters, at 21.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  ADD_FAILURE() << "no " << series << " in\n" << text;
  // Below any value a test expects, so the comparison in the caller fails too. The failure above
  // shows the whole text.
  return -1;
}

class AuditedServer : public testing::Test {
 protected:
  // Start comes first because it fills settings_, which OpenRecords needs to find the server's
  // store. The device is registered straight into that store while the server is running.
  void SetUp() override {
    Start({});
    auto identity = device::NewIdentity();
    ASSERT_TRUE(identity);
    auto records = testing_support::OpenRecords(settings_);
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_TRUE(device::Register(*identity, *records->records));
    identity_ = std::move(*identity);
  }

  // (Re)starts the server on the same state with the `extra` settings.
  void Start(const testing_support::Settings& extra) {
    // The old server must have ended before a new one starts on the same directory and audit log.
    if (server_) {
      ASSERT_TRUE(server_->Stop());
    }
    // Built anew on each start, so the extras of an earlier start do not linger. The audit log and
    // admin address are set after the extras and cannot be overridden by them.
    settings_ = Lanyard::DefaultSettings(root_);
    testing_support::UseTestDirectory(settings_, LANYARD_TEST_LDAP_DIR);
    for (const auto& [name, value] : extra) settings_[name] = value;
    settings_["LANYARD_AUDIT_LOG"] = audit_log_;
    settings_["LANYARD_ADMIN_ADDRESS"] = "127.0.0.1:0";
    // The count gives each start a name of its own: "server1", then "server2".
    server_.emplace(root_, settings_, "server" + std::to_string(++starts_));
    ASSERT_TRUE(server_->WaitServing()) << server_->Stderr();
    // The admin address asks for port 0, so the real port is known only once the server is up and
    // has to be found out from it.
    const std::optional<int> admin_port = testing_support::AdminPort(*server_);
    ASSERT_TRUE(admin_port) << server_->Stderr();
    admin_ = "http://127.0.0.1:" + std::to_string(*admin_port);
  }

  std::string Metrics() {
    auto answer = http_.Get(admin_ + "/metrics");
    // Empty on failure, so a caller that polls simply tries again, while Sample reports the series
    // as missing.
    return answer && answer->status == 200 ? answer->body : "";
  }

  // Declared before server_ and audit_log_: the log's path is built from it, and the server is
  // destroyed before the directory goes.
  testing_support::TempDir root_;
  testing_support::Settings settings_;
  std::string audit_log_ = root_ / "audit.log";
  std::optional<Lanyard> server_;
  int starts_ = 0;
  std::string admin_;
  device::Identity identity_;
  device::HttpClient http_;
};

TEST_F(AuditedServer, RecordsLoginsKeyRequestsAndExchangesWithoutSecrets) {
  const std::string base = server_->base_url();
  ASSERT_TRUE(device::Login(http_, base, identity_, kUser, kPassword, {}));
  EXPECT_FALSE(device::Login(http_, base, identity_, kUser, kWrongPassword, {}));
  // An identity that is never registered, so the server has no record of its signing key.
  auto stranger = device::NewIdentity();
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(device::Login(http_, base, *stranger, kUser, kPassword, {}));
  const std::string device_dir = root_ / "device";
  ASSERT_TRUE(device::SaveIdentity(identity_, device_dir));
  ASSERT_TRUE(device::KeyRequest(http_, base, identity_, "alice", device_dir, {}));
  // Has to come after the key request, and with the same device directory, which carries the state
  // from one to the other.
  auto exchanged = device::KeyExchange(http_, base, identity_, "alice", device_dir, {});
  ASSERT_TRUE(exchanged) << exchanged.error().text;

  const std::string log = testing_support::ReadText(audit_log_);
  const auto entries = AuditEntries(audit_log_);
  // Stops the test unless there is one entry for each of the five requests; the loop below indexes
  // expected[] by entry.
  ASSERT_EQ(entries.size(), 5u) << log;
  struct Expected {
    const char* event;
    const char* result;
    std::string user;
    std::string device_id;
    std::string key_id;
  };
  // In the order of the requests. For an unknown key the user and device stay empty and just the
  // key id offered is logged.
  const Expected expected[] = {
      {"login", "ok", kUser, identity_.device, identity_.signing_key_id},
      {"login", "wrong_password", kUser, identity_.device, identity_.signing_key_id},
      {"login", "unknown_key", "", "", stranger->signing_key_id},
      {"key_request", "ok", "alice", identity_.device, identity_.signing_key_id},
      {"key_exchange", "ok", "alice", identity_.device, identity_.signing_key_id},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    auto text = [&](const char* member) { return std::string(entries[i].at(member).as_string()); };
    EXPECT_EQ(text("event"), expected[i].event);
    EXPECT_EQ(text("result"), expected[i].result);
    EXPECT_EQ(text("user"), expected[i].user);
    EXPECT_EQ(text("device_id"), expected[i].device_id);
    EXPECT_EQ(text("key_id"), expected[i].key_id);
    EXPECT_TRUE(text("client").starts_with("127.0.0.1:"));
  }
  // "eyJ" is how the base64url of a JSON object starts when its first member's name begins with a
  // small letter, so this would find a JWT or JWE in the log.
  for (const char* secret : {kPassword, kWrongPassword, "key_context", "eyJ"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  const std::string text = Metrics();
  EXPECT_EQ(Sample(text, R"(lanyard_logins_total{result="ok"})"), 1);
  EXPECT_EQ(Sample(text, R"(lanyard_logins_total{result="wrong_password"})"), 1);
  EXPECT_EQ(Sample(text, R"(lanyard_logins_total{result="unknown_key"})"), 1);
  // The series must be there even though nothing was counted: Sample fails if it is missing.
  EXPECT_EQ(Sample(text, R"(lanyard_logins_total{result="bad_request"})"), 0);
  // Two checks for three logins, because the unknown key is turned away without asking the
  // directory.
  EXPECT_EQ(Sample(text, "lanyard_directory_check_duration_seconds_count"), 2);
  EXPECT_GT(Sample(text, "lanyard_directory_check_duration_seconds_sum"), 0);
  EXPECT_EQ(Sample(text, "lanyard_directory_checks_in_flight"), 0);
}

// lanyard-admin appends its revocation to the server's audit log, between the
// server's own lines; the revoked device's next login is an unknown key.
TEST_F(AuditedServer, RevocationByTheAdminToolJoinsTheServersLog) {
  const std::string base = server_->base_url();
  ASSERT_TRUE(device::Login(http_, base, identity_, kUser, kPassword, {}));
  // Points the admin tool at the server's own store and audit log, so that both programs work on
  // the same files.
  const std::string env = root_ / "admin.env";
  std::ofstream(env) << "PSSO_JWKSFILEPATH=" << (root_ / "jwks.json") << "\n"
                     << "PSSO_DEVICEFILEPATH=" << (root_ / "devices") << "\n"
                     << "PSSO_KEYPATH=" << (root_ / "keys") << "\n"
                     << "PSSO_NONCEPATH=" << (root_ / "nonce") << "\n"
                     << "LANYARD_AUDIT_LOG=" << audit_log_ << "\n";
  const auto admin = [&](std::string device) {
    EXPECT_TRUE(testing_support::GiveToNobody(root_.path()));
    return testing_support::RunToEnd({LANYARD_ADMIN, "--env-file", env, "devices", "revoke", std::move(device)}, "",
                                     std::chrono::seconds(60), testing_support::AdminStore(settings_));
  };
  const testing_support::Ran revoked = admin(identity_.device);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(admin(identity_.device).status, 3);  // nothing left to revoke: no line
  EXPECT_FALSE(device::Login(http_, base, identity_, kUser, kPassword, {}));

  const auto entries = AuditEntries(audit_log_);
  // The first login, the revocation and the refused login. A fourth line would mean the second
  // revocation was logged although it changed nothing.
  ASSERT_EQ(entries.size(), 3u) << testing_support::ReadText(audit_log_);
  auto text = [&](std::size_t i, const char* member) { return std::string(entries[i].at(member).as_string()); };
  EXPECT_EQ(text(0, "result"), "ok");
  EXPECT_EQ(text(1, "event"), "revocation");
  EXPECT_EQ(text(1, "result"), "ok");
  EXPECT_EQ(text(1, "device_id"), identity_.device);
  // Both key records, in the order of their file names.
  const std::string keys[] = {identity_.signing_key_id, identity_.encryption_key_id};
  EXPECT_TRUE(text(1, "key_id") == keys[0] + " " + keys[1] || text(1, "key_id") == keys[1] + " " + keys[0])
      << text(1, "key_id");
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const char* sudo_user = std::getenv("SUDO_USER");
  // SUDO_USER counts just when the test runs as root. For anyone else it is an ordinary variable
  // that could hold any name, so the account's own name is expected.
  const bool by_sudo = ::getuid() == 0 && sudo_user != nullptr && *sudo_user != '\0';
  EXPECT_EQ(text(1, "user"), by_sudo ? sudo_user : me->pw_name);  // who ran the tool
  EXPECT_EQ(text(1, "client"), "");
  EXPECT_EQ(text(2, "event"), "login");
  EXPECT_EQ(text(2, "result"), "unknown_key");
}

// While the directory does not answer, the checks holding a slot show as in
// flight and the one beyond LANYARD_DIRECTORY_CHECKS as waiting.
TEST_F(AuditedServer, ChecksWaitingOnTheDirectoryAreInFlight) {
  // ASSERT inside Start returns from Start alone; this wrapper ends the test as well if the
  // restart failed.
  ASSERT_NO_FATAL_FAILURE(Start({{"LANYARD_DIRECTORY_CHECKS", "2"}}));
  auto request = device::SignLogin(identity_, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  // One more than the two slots, so two checks run and one waits.
  constexpr int kLogins = 3;
  {
    testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
    ASSERT_TRUE(paused.paused());
    // The threads are joined at the end of this block, so the metrics read after it are final. No
    // ASSERT may follow their start: returning early would join them before Resume is reached.
    std::vector<std::jthread> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.emplace_back([&] {
        device::HttpClient http;
        (void)device::PostRequest(http, server_->base_url(), identity_, *request);
      });
    }
    EXPECT_TRUE(testing_support::WaitFor(
        [&] {
          const std::string text = Metrics();
          // The newlines on both sides tie the match to a whole line, so a value such as 20 does
          // not pass for 2.
          return text.find("\nlanyard_directory_checks_in_flight 2\n") != std::string::npos &&
                 text.find("\nlanyard_directory_checks_waiting 1\n") != std::string::npos;
        },
        20s))
        << Metrics();
    paused.Resume();
  }
  const std::string text = Metrics();
  EXPECT_EQ(Sample(text, "lanyard_directory_checks_in_flight"), 0);
  EXPECT_EQ(Sample(text, "lanyard_directory_checks_waiting"), 0);
  // Three and not more, because the restarted server began counting from zero.
  EXPECT_EQ(Sample(text, "lanyard_directory_check_duration_seconds_count"), kLogins);
  EXPECT_EQ(Sample(text, R"(lanyard_logins_total{result="ok"})"), kLogins);
}

// From SIGINT on, /healthz says 503 while a login still waits on the
// directory; that login then gets its ID token and the server ends cleanly.
TEST_F(AuditedServer, HealthIsUnavailableFromSIGINTWhileALoginFinishes) {
  EXPECT_EQ(http_.Get(admin_ + "/healthz")->status, 200);
  auto request = device::SignLogin(identity_, kUser, kPassword, "", {});
  ASSERT_TRUE(request);
  // Two layers: the outer one is empty until the thread has stored something, the inner one holds
  // either the answer or an error.
  std::optional<device::Result<std::string>> answer;
  {
    std::jthread login;  // joined after the directory is resumed, whatever fails
    testing_support::PausedDirectory paused(LANYARD_TEST_LDAP_DIR);
    ASSERT_TRUE(paused.paused());
    login = std::jthread([&] {
      device::HttpClient http;
      answer = device::PostRequest(http, server_->base_url(), identity_, *request);
    });
    // The login must have reached the directory before the signal goes out. Otherwise it could
    // arrive at a server that no longer accepts it.
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return Metrics().find("\nlanyard_directory_checks_in_flight 1\n") != std::string::npos; }, 20s));
    server_->process().Signal(SIGINT);
    // Waits for the server's own word that it has seen the signal, as /healthz could still say 200
    // just after it was sent.
    ASSERT_TRUE(testing_support::WaitForText(server_->stderr_path(), "Server is shutting down due to interrupt", 10s));
    auto health = http_.Get(admin_ + "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, "shutting down\n");
    paused.Resume();
  }
  // The thread was joined at the end of the block, so reading its result here is no race.
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().text;
  EXPECT_NE(answer->value().find("id_token"), std::string::npos);
  const std::optional<int> status = server_->WaitExit();
  // WIFEXITED rules out an end by signal, which SIGINT would cause if the server did not handle
  // it.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Read after the process has ended, so this shows that the login finished during shutdown still
  // reached the log.
  EXPECT_EQ(AuditEntries(audit_log_).back().at("result"), "ok");
}

}  // namespace
