// The database lost under load: the postmaster of the test cluster killed
// (SIGKILL) while clients log in and register, then started again, the
// server left running throughout.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/test_records.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Exchange;
using testing_support::Lanyard;
using testing_support::Request;
using testing_support::Response;
using testing_support::TempDir;

// One answer the clients got: when, to what, and how.
struct Answer {
  Clock::time_point at;
  std::string route;
  std::optional<Response> response;  // none: the server did not answer within 10 s
  std::string device;                // a registration's device
};

// Whether `answer` is one the route may give while its records come and go:
// its success (for a login, a sealed answer, never the empty one of a
// refusal), or 503 with Retry-After.
testing::AssertionResult Clean(const Answer& answer) {
  if (!answer.response) return testing::AssertionFailure() << answer.route << ": no answer";
  const Response& r = *answer.response;
  if (r.status == 503 && r.Header("Retry-After")) return testing::AssertionSuccess();
  if (r.status == 200 && (answer.route != "/token" || !r.body.empty())) return testing::AssertionSuccess();
  return testing::AssertionFailure() << answer.route << " answered " << r.status << " \"" << r.body << "\"";
}

// A registration's phase two for a new device after phase one's answer
// `started`: the query with the code of a sign-in at the test provider, and
// the cookies of phase one; nothing when the sign-in failed.
struct PhaseTwo {
  std::string target;
  std::string cookies;
  device::Identity identity;
};
std::optional<PhaseTwo> SignIn(const Response& started) {
  auto identity = device::NewIdentity();
  if (!identity || !started.Header("Location")) return std::nullopt;
  std::string cookies;
  for (const auto& [name, value] : started.headers) {
    if (name == "Set-Cookie") cookies += (cookies.empty() ? "" : "; ") + value.substr(0, value.find(';'));
  }
  auto landed = testing_support::SignInAt(*started.Header("Location"), "alice");
  constexpr std::string_view kClient = "http://127.0.0.1";
  if (!landed || !landed->starts_with(kClient)) return std::nullopt;
  const std::string target =
      landed->substr(kClient.size()) + "&" +
      device::FormBody({{"deviceUUID", identity->device},
                        {"deviceSigningKey", *device::PublicKeyPEM(identity->signing)},
                        {"deviceEncryptionKey", *device::PublicKeyPEM(identity->encryption)},
                        {"signKeyID", identity->signing_key_id},
                        {"encKeyID", identity->encryption_key_id}});
  return PhaseTwo{target, cookies, *std::move(identity)};
}

pid_t Postmaster() {
  return static_cast<pid_t>(std::atoi(testing_support::ReadText(LANYARD_TEST_POSTGRES_DIR "/data/postmaster.pid").c_str()));
}

TEST(DatabaseOutage, EveryRequestIsAnsweredCleanlyAndNothingAnswered200IsLost) {
  ASSERT_TRUE(testing_support::TestDatabase()) << "run through tests/postgres/postgres.sh exec";
  TempDir root;
  testing_support::Settings settings = Lanyard::DefaultSettings(root);
  testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
  settings["PSSO_REDIRECT_URI"] = "http://127.0.0.1/register";
  settings["PSSO_SCOPE"] = "openid";
  // The registrations come faster than one client's sign-in budget allows.
  settings["LANYARD_SIGN_IN_RATE"] = settings["LANYARD_SIGN_IN_BURST"] = "100000";
  Lanyard server(root, settings);
  ASSERT_TRUE(server.WaitServing()) << server.Stderr();
  auto mac = device::NewIdentity();
  ASSERT_TRUE(mac);
  {
    auto records = testing_support::OpenRecords(settings);
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_TRUE(device::Register(*mac, *records->records));
  }
  auto login = device::SignLogin(*mac, testing_support::kDirectoryUser, testing_support::kDirectoryPassword, "", {});
  ASSERT_TRUE(login);
  const std::string login_request = Request("POST", "/token", device::FormBody(device::TokenForm(*login)));

  std::atomic<bool> done{false};
  std::mutex answers_lock;
  std::vector<Answer> answers;
  auto keep = [&](Answer answer) {
    std::lock_guard lock(answers_lock);
    answers.push_back(std::move(answer));
  };
  auto logins = [&] {
    while (!done) keep({Clock::now(), "/token", Exchange(server.port(), login_request), ""});
  };
  auto registrations = [&] {
    while (!done) {
      std::optional<Response> started = Exchange(server.port(), Request("GET", "/register"));
      if (!started || started->status != 302) {
        keep({Clock::now(), "/register (phase one)", std::move(started), ""});
        continue;
      }
      const std::optional<PhaseTwo> next = SignIn(*started);
      if (!next) {
        ADD_FAILURE() << "the sign-in at the provider failed";
        continue;
      }
      keep({Clock::now(), "/register",
            Exchange(server.port(), "GET " + next->target + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + next->cookies +
                                        "\r\nConnection: close\r\n\r\n"),
            next->identity.device});
    }
  };
  std::vector<std::jthread> clients;
  clients.emplace_back(logins);
  clients.emplace_back(logins);
  clients.emplace_back(registrations);
  clients.emplace_back(registrations);

  std::this_thread::sleep_for(2s);
  const pid_t postmaster = Postmaster();
  ASSERT_GT(postmaster, 0);
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  std::this_thread::sleep_for(3s);
  // Its backends end once they see it gone; until then the cluster can't start.
  bool up = false;
  for (int attempt = 0; attempt < 5 && !up; ++attempt) {
    up = testing_support::RunToEnd({LANYARD_TEST_POSTGRES_SCRIPT, "up", LANYARD_TEST_POSTGRES_DIR}).status == 0;
    if (!up) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(up);
  const Clock::time_point back = Clock::now();
  auto logged_in_since = [&](Clock::time_point since) {
    std::lock_guard lock(answers_lock);
    for (const Answer& a : answers) {
      if (a.at > since && a.route == "/token" && Clean(a) && a.response->status == 200) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_support::WaitFor([&] { return logged_in_since(back); }, 5s))
      << "logins succeed again within 5 s of the database's return";
  std::this_thread::sleep_for(1s);
  done = true;
  clients.clear();

  std::map<std::string, std::map<int, int>> statuses;  // route, status: answers
  std::vector<std::string> registered;
  for (const Answer& a : answers) {
    EXPECT_TRUE(Clean(a));
    if (!a.response) continue;
    ++statuses[a.route][a.response->status];
    if (a.route == "/register" && a.response->status == 200) registered.push_back(a.device);
  }
  for (const auto& [route, counts] : statuses) {
    std::cout << route << ":";
    for (const auto& [status, n] : counts) std::cout << " " << n << " x " << status;
    std::cout << "\n";
  }
  for (const char* route : {"/token", "/register"}) {
    EXPECT_GT(statuses[route][200], 0) << route;
    EXPECT_GT(statuses[route][503], 0) << route << ": the outage reached it";
  }
  auto records = testing_support::OpenRecords(settings);
  ASSERT_TRUE(records) << records.error().text;
  for (const std::string& device : registered) {
    EXPECT_TRUE(records->records->LoadDevice(device)) << device << " was answered 200 and is gone";
    auto keys = records->records->KeysOf(device);
    EXPECT_TRUE(keys && keys->size() == 2) << device;
  }
  const std::string log = server.Stderr() + server.Stdout();
  EXPECT_NE(log.find("Database is gone: "), std::string::npos) << log;
  EXPECT_NE(log.find("Database is back: "), std::string::npos);
  EXPECT_TRUE(server.process().Running());
}

}  // namespace
