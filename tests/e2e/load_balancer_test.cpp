// Two servers on one database behind a load balancer: HAProxy from Debian in
// TLS passthrough (tests/e2e/haproxy.cfg.in), checking each server's /healthz
// on its admin listener. What one server or lanyard-admin changes, the other
// sees at its next request; the nonce limits hold for the site; a server
// stopped and started again under load costs no request.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/held_port.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"
#include "tools/sign_in.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Lanyard;
using testing_support::Ran;
using testing_support::RunToEnd;
using testing_support::TempDir;

constexpr auto& kUser = testing_support::kDirectoryUser;
constexpr auto& kPassword = testing_support::kDirectoryPassword;

// A loopback port free now, for a listener whose address must be known
// before it starts (and again when it restarts).
std::string FreeAddress() {
  testing_support::HeldPort held;
  return held.address();
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// HAProxy in the foreground with the configuration of the tests, killed by
// process id when destroyed.
class LoadBalancer {
 public:
  LoadBalancer(const TempDir& dir, const std::string& frontend, const std::string& a, const std::string& a_admin,
               const std::string& b, const std::string& b_admin)
      : frontend_(frontend) {
    std::string config = testing_support::ReadText(LANYARD_HAPROXY_CONFIG);
    for (const auto& [name, value] : {std::pair{"@FRONTEND@", frontend}, {"@A_ADMIN@", PortOf(a_admin)},
                                      {"@B_ADMIN@", PortOf(b_admin)}, {"@A@", a}, {"@B@", b}}) {
      config = std::regex_replace(config, std::regex(name), value);
    }
    std::ofstream(dir / "haproxy.cfg") << config;
    process_ = std::make_unique<ChildProcess>(testing_support::SpawnOptions{
        .argv = {LANYARD_HAPROXY, "-db", "-f", dir / "haproxy.cfg"},
        .environment = testing_support::CurrentEnvironment(),
        .stdout_path = dir / "haproxy.log",
        .stderr_path = dir / "haproxy.log"});
  }

  std::string base_url() const { return "https://" + frontend_; }
  bool Running() { return process_->Running(); }

 private:
  std::string frontend_;
  std::unique_ptr<ChildProcess> process_;
};

// The answer's status to a request through `http`, 0 when none came.
long Status(const std::expected<device::Response, std::string>& answer) { return answer ? answer->status : 0; }

class BehindALoadBalancer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::TestDatabase()) << "run through tests/postgres/postgres.sh exec";
    const Ran made = RunToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", root_ / "privkey.pem", "-out", root_ / "fullchain.pem", "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // Starts both servers with the `extra` settings, and the load balancer.
  void StartSite(const testing_support::Settings& extra = {}) {
    extra_ = extra;
    for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(StartServer(i));
    balancer_.emplace(root_, frontend_, address_[0], admin_[0], address_[1], admin_[1]);
    ASSERT_TRUE(testing_support::WaitFor([&] { return Status(http_.Get(Site() + "/.well-known/jwks.json")) == 200; },
                                         10s))
        << testing_support::ReadText(root_ / "haproxy.log");
  }

  // (Re)starts server `i` (0 or 1) on its addresses.
  void StartServer(int i) {
    testing_support::Settings settings = Lanyard::DefaultSettings(root_);
    testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
    settings["USE_HTTPS"] = "true";
    settings["PSSO_ADDRESS"] = address_[i];
    settings["LANYARD_ADMIN_ADDRESS"] = admin_[i];
    settings["PSSO_REDIRECT_URI"] = "http://127.0.0.1/register";
    settings["PSSO_SCOPE"] = "openid";
    // Longer than the balancer's check interval (1 s): see haproxy.cfg.in.
    settings["LANYARD_SHUTDOWN_DRAIN_SECONDS"] = "2";
    for (const auto& [name, value] : extra_) settings[name] = value;
    settings_ = settings;
    server_[i].reset();
    server_[i].emplace(root_, settings, std::string(1, static_cast<char>('a' + i)) + std::to_string(++starts_));
    ASSERT_TRUE(server_[i]->WaitServing()) << server_[i]->Stderr();
  }

  std::string Site() const { return balancer_->base_url(); }
  std::string Direct(int i) const { return "https://" + address_[i]; }

  // A device registered through `base`, as a Mac does: phase one, the
  // sign-in at the test provider, phase two.
  std::optional<device::Identity> RegisterThrough(const std::string& base) {
    auto identity = device::NewIdentity();
    if (!identity) return std::nullopt;
    auto start = device::StartRegistration(http_, base);
    if (!start) {
      ADD_FAILURE() << "phase one: " << start.error().text;
      return std::nullopt;
    }
    auto landed = testing_support::SignInAt(start->authorization_url, "alice");
    if (!landed) {
      ADD_FAILURE() << "sign-in: " << landed.error();
      return std::nullopt;
    }
    auto callback = device::ParseCallback(*landed);
    if (!callback) {
      ADD_FAILURE() << "callback: " << callback.error();
      return std::nullopt;
    }
    if (auto done = device::CompleteRegistration(http_, base, *identity, *start, *callback); !done) {
      ADD_FAILURE() << "phase two: " << done.error().text;
      return std::nullopt;
    }
    return *std::move(identity);
  }

  // Whether a login of `identity` through `base` got an ID token. Each on a
  // connection of its own: the balancer places connections, and one kept
  // open stays with its server.
  bool LogsIn(const std::string& base, const device::Identity& identity) {
    device::HttpClient http(device::TLSOptions{.cacert = root_ / "fullchain.pem"});
    return device::Login(http, base, identity, kUser, kPassword, {}).has_value();
  }

  long Nonce(const std::string& base) { return Status(http_.Send("POST", base + "/nonce", "")); }

  Ran Admin(std::vector<std::string> args) {
    return testing_support::RunAdmin(LANYARD_ADMIN, root_, settings_, std::move(args));
  }

  TempDir root_;
  const std::string frontend_ = FreeAddress();
  const std::string address_[2] = {FreeAddress(), FreeAddress()};
  const std::string admin_[2] = {FreeAddress(), FreeAddress()};
  testing_support::Settings extra_;
  testing_support::Settings settings_;
  std::optional<Lanyard> server_[2];
  int starts_ = 0;
  std::optional<LoadBalancer> balancer_;
  device::HttpClient http_{device::TLSOptions{.cacert = root_ / "fullchain.pem"}};
};

TEST_F(BehindALoadBalancer, ADeviceRegisteredOnOneLogsInOnTheOtherUntilRevoked) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  const std::optional<device::Identity> mac = RegisterThrough(Direct(0));
  ASSERT_TRUE(mac);
  EXPECT_TRUE(LogsIn(Direct(1), *mac));
  // Through the balancer, on both servers in turn.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(LogsIn(Site(), *mac)) << i;
  for (const auto& server : server_) {
    EXPECT_GE(testing_support::Count(server->Stdout(), "Request for /token\n"), 2u) << "the balancer uses both";
  }

  const Ran revoked = Admin({"devices", "revoke", mac->device});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  for (int i : {0, 1}) EXPECT_FALSE(LogsIn(Direct(i), *mac)) << "revoked on server " << i;
}

// Three nonce records at most, for the site: taken from both servers in
// turn, the fourth is refused by each of them.
TEST_F(BehindALoadBalancer, TheLiveNonceCapHoldsForTheSite) {
  ASSERT_NO_FATAL_FAILURE(StartSite({{"LANYARD_NONCE_RECORDS", "3"}}));
  EXPECT_EQ(Nonce(Direct(0)), 200);
  EXPECT_EQ(Nonce(Direct(1)), 200);
  EXPECT_EQ(Nonce(Direct(0)), 200);
  EXPECT_EQ(Nonce(Direct(1)), 503);
  EXPECT_EQ(Nonce(Direct(0)), 503);
  EXPECT_EQ(Nonce(Site()), 503);
  for (const auto& server : server_) {
    EXPECT_NE(server->Stdout().find("nonce records at their limit of 3\n"), std::string::npos);
  }
}

// A client's budget of 4 nonces (one more each second) is spent on both
// servers together: taking from each in turn, each of them refuses soon.
TEST_F(BehindALoadBalancer, AClientsNonceBudgetHoldsForTheSite) {
  ASSERT_NO_FATAL_FAILURE(StartSite({{"LANYARD_NONCE_BURST", "4"}, {"LANYARD_NONCE_RATE", "1"}}));
  const auto started = std::chrono::steady_clock::now();
  int taken = 0;
  int refused[2] = {0, 0};
  for (int n = 0; n < 8; ++n) {
    const long status = Nonce(Direct(n % 2));
    taken += status == 200;
    refused[n % 2] += status == 429;
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(taken, 4);
  EXPECT_LE(taken, std::min<long>(4 + seconds, 7)) << "a budget of each server's own would give 8";
  EXPECT_GT(refused[0], 0);
  EXPECT_GT(refused[1], 0);
}

// Clients keep asking through the balancer while one server is stopped with
// SIGINT and started again: every request is answered 200, by the other
// server meanwhile, and the restarted one takes its share again.
TEST_F(BehindALoadBalancer, AServerStoppedAndStartedAgainUnderLoadCostsNoRequest) {
  ASSERT_NO_FATAL_FAILURE(StartSite({{"LANYARD_NONCE_RATE", "100000"}, {"LANYARD_NONCE_BURST", "100000"}}));
  auto identity = device::NewIdentity();
  ASSERT_TRUE(identity);
  auto records = testing_support::OpenRecords(settings_);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_TRUE(device::Register(*identity, *records->records));

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  auto client = [&](bool logins) {
    while (!done) {
      device::HttpClient http(device::TLSOptions{.cacert = root_ / "fullchain.pem"});  // as LogsIn
      std::string failure;
      if (logins) {
        if (auto login = device::Login(http, Site(), *identity, kUser, kPassword, {}); !login) failure = login.error().text;
      } else if (auto nonce = http.Send("POST", Site() + "/nonce", ""); Status(nonce) != 200) {
        failure = nonce ? "nonce answered " + std::to_string(nonce->status) : nonce.error();
      }
      if (failure.empty()) {
        ++answered;
      } else {
        std::lock_guard lock(failures_lock);
        failures.push_back(failure);
      }
    }
  };
  std::vector<std::jthread> clients;
  for (bool logins : {true, true, false, false}) clients.emplace_back(client, logins);
  auto answered_after = [&](std::chrono::milliseconds wait) {
    const int before = answered;
    std::this_thread::sleep_for(wait);
    return answered - before;
  };

  EXPECT_GT(answered_after(1s), 0);
  const std::optional<int> status = server_[0]->Stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_GT(answered_after(2s), 0) << "the other server answers";
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  const std::size_t mark = server_[0]->Stdout().size();
  EXPECT_TRUE(testing_support::WaitFor([&] { return server_[0]->Stdout().size() > mark; }, 10s))
      << "the restarted server takes requests again\n" << testing_support::ReadText(root_ / "haproxy.log");
  EXPECT_GT(answered_after(1s), 0);
  done = true;
  clients.clear();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(balancer_->Running());
}

}  // namespace
