// A Mac's token lifecycle end to end, and the single-use server nonces:
// build/lanyard (the nonce check on, refresh tokens living a few seconds)
// against the test directory's slapd, driven by build/lanyard-device, its
// library and build/lanyard-admin.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/store/file_record_store.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "tests/support/lanyard_process.h"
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
// Short, because the expiry test sleeps through it; yet a token must live long enough for a test
// to start the tool and refresh with it.
constexpr int kRefreshSeconds = 4;

// Text that isn't a JSON object gives an empty object, so a lookup through Text then yields
// "(none)" and the expectation fails with a readable value.
json::object ParseObject(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_object() ? v.get_object() : json::object();
}

// One server per test, its nonce check on, and a registered Mac.
class Lifecycle : public testing::Test {
 protected:
  // The server was already started as a member of the fixture. The Mac is enrolled while it runs,
  // so the tests rely on the server finding new records without a restart.
  void SetUp() override {
    ASSERT_TRUE(server_.WaitServing()) << server_.Stderr();
    mac_ = Enroll(root_ / "device");
  }

  // Called while server_ is being initialised, so it may use root_ but no member declared after
  // it. Admin calls it again to give lanyard-admin the same settings as the server.
  testing_support::Settings Settings() {
    testing_support::Settings settings = Lanyard::DefaultSettings(root_);
    testing_support::UseTestDirectory(settings, LANYARD_TEST_LDAP_DIR);
    settings["LANYARD_NONCE_CHECK"] = "true";
    settings["LANYARD_REFRESH_SECONDS"] = std::to_string(kRefreshSeconds);
    settings["LANYARD_AUDIT_LOG"] = root_ / "audit.log";
    return settings;
  }

  // A device whose records the server has, kept in `dir`.
  device::Identity Enroll(const std::string& dir) {
    // Register writes the records straight into the server's devices and keys directories, with no
    // request to the server. On failure the expectation is recorded and an empty identity may come
    // back.
    auto identity = device::NewIdentity();
    EXPECT_TRUE(identity && device::SaveIdentity(*identity, dir) &&
                device::Register(*identity, root_ / "devices", root_ / "keys"));
    return identity ? *std::move(identity) : device::Identity{};
  }

  // The tool works on the identity and refresh token in root_/device, the directory that KeptToken
  // and KeepToken use. A test can therefore swap the token between two calls.
  Ran Tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), LANYARD_DEVICE_TOOL);
    args.insert(args.end(), {"--url", server_.base_url(), "--dir", root_ / "device"});
    return RunToEnd(args, input);
  }

  Ran Admin(std::vector<std::string> args) {
    std::ofstream env(root_ / "admin.env");
    for (const auto& [name, value] : Settings()) env << name << "='" << value << "'\n";
    // Closed before the tool runs, so that the whole file is on disk when it is read.
    env.close();
    if (!testing_support::GiveToNobody(root_.path())) return {};
    args.insert(args.begin(), {LANYARD_ADMIN, "--env-file", root_ / "admin.env"});
    return RunToEnd(args);
  }

  std::string KeptToken() { return testing_support::ReadText(root_ / "device/refresh-token"); }
  // Replaces the token that the next Tool({"refresh"}) presents, which is how a test replays an
  // old one.
  void KeepToken(const std::string& token) { ASSERT_TRUE(device::SaveRefreshToken(token, root_ / "device")); }

  // The audit lines from the `first`, less their times.
  std::vector<json::object> AuditLines(std::size_t first = 0) {
    std::ifstream in(root_ / "audit.log");
    std::vector<json::object> lines;
    std::size_t n = 0;
    // `n` counts every line, also one that doesn't parse, so the size of an earlier result can
    // serve as `first` to get just the lines added since.
    for (std::string line; std::getline(in, line); ++n) {
      if (n < first) continue;
      json::object object = ParseObject(line);
      object.erase("time");
      lines.push_back(std::move(object));
    }
    return lines;
  }

  Ran Login() { return Tool({"login", "--user", kUser, "--password-stdin"}, std::string(kPassword) + "\n"); }

  // The order matters: root_ must exist before Settings() and server_ use it, and members are
  // destroyed in reverse, so the server goes before its directory.
  TempDir root_;
  Lanyard server_{root_, Settings(), "server"};
  device::Identity mac_;
};

// "(none)" keeps a missing or non-string value apart from an empty string, which the audit lines
// of refused refreshes have as their user.
std::string Text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "(none)";
}

// Login, three refreshes, the first token replayed: refused, and the whole
// family ends with it, the newest token included.
TEST_F(Lifecycle, RefreshesRotateAndAReplayedTokenEndsItsFamily) {
  const Ran login = Login();
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_FALSE(ParseObject(login.out).contains("refresh_token")) << "kept, not printed";
  EXPECT_EQ(ParseObject(login.out).at("refresh_token_expires_in"), kRefreshSeconds);
  // tokens[0] is the login's token and tokens[1] to tokens[3] are those of the three refreshes,
  // each read from the file after the tool has replaced it.
  std::vector<std::string> tokens{KeptToken()};
  ASSERT_EQ(protocol::DecodeBase64URL(tokens[0]).value_or("").size(), 32u);

  for (int i = 0; i < 3; ++i) {
    const Ran refreshed = Tool({"refresh", "--client-id", "lanyard-device"});
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const json::object result = ParseObject(refreshed.out);
    EXPECT_EQ(result.at("claims").as_object().at("sub"), kUser) << "the token's user, with no name sent";
    EXPECT_EQ(result.at("claims").as_object().at("aud"), "lanyard-device");
    tokens.push_back(KeptToken());
    EXPECT_NE(tokens.back(), tokens[tokens.size() - 2]);
  }
  // tokens[1] came from the first refresh and was spent by the second. Presenting it again is the
  // replay; tokens.back() was never spent, so its refusal shows that the family was revoked.
  KeepToken(tokens[1]);
  EXPECT_EQ(Tool({"refresh"}).status, device::Failure::kEmptyAnswer);
  KeepToken(tokens.back());
  EXPECT_EQ(Tool({"refresh"}).status, device::Failure::kEmptyAnswer) << "the family ended with the replay";
  EXPECT_EQ(Login().status, 0) << "a full login starts a new family";

  const std::vector<json::object> lines = AuditLines();
  ASSERT_EQ(lines.size(), 7u);
  const std::string family = Text(lines[0], "family");
  EXPECT_EQ(family.size(), 32u);
  const char* results[] = {"ok", "ok", "ok", "ok", "spent", "revoked", "ok"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(lines[i], "event"), i == 0 || i == 6 ? "login" : "refresh");
    EXPECT_EQ(Text(lines[i], "result"), results[i]);
    EXPECT_EQ(Text(lines[i], "user"), i < 4 || i == 6 ? kUser : "");
    EXPECT_EQ(Text(lines[i], "device_id"), mac_.device);
    EXPECT_EQ(Text(lines[i], "family") == family, i < 6);
  }
  const std::string log = server_.Stdout();
  EXPECT_NE(log.find("refresh token refused: spent before; family " + family + " revoked\n"), std::string::npos);
  EXPECT_NE(log.find("refresh token refused: revoked, family " + family + "\n"), std::string::npos);
  for (const std::string& token : tokens) {
    EXPECT_EQ(log.find(token), std::string::npos) << "a refresh token in the log";
    EXPECT_EQ(testing_support::ReadText(root_ / "audit.log").find(token), std::string::npos);
  }
}

// lanyard-admin lists the user's families and ends them; a token outlives
// neither its own lifetime nor a revocation of its device.
TEST_F(Lifecycle, AdminRevocationsAndExpiryEndTheTokens) {
  ASSERT_EQ(Login().status, 0);
  const Ran listed = Admin({"tokens", "list", "--user", kUser, "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json::array families = json::parse(listed.out).as_array();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].as_object().at("device").as_string(), mac_.device);
  EXPECT_EQ(listed.out.find(KeptToken()), std::string::npos);

  const Ran ended = Admin({"tokens", "revoke", "--user", kUser});
  EXPECT_EQ(ended.out, std::string("ended 1 refresh token family of ") + kUser + "\n") << ended.err;
  EXPECT_EQ(Tool({"refresh"}).status, device::Failure::kEmptyAnswer);

  ASSERT_EQ(Login().status, 0);
  // One second past the lifetime: 5 s for tokens that live 4 s.
  std::this_thread::sleep_for(std::chrono::seconds(kRefreshSeconds + 1));
  EXPECT_EQ(Tool({"refresh"}).status, device::Failure::kEmptyAnswer);
  EXPECT_NE(server_.Stdout().find("refresh token refused: expired, family "), std::string::npos);

  ASSERT_EQ(Login().status, 0);
  // Three logins have started three families by now. The first was ended by `tokens revoke` above
  // and isn't counted again, which leaves two.
  const Ran revoked = Admin({"devices", "revoke", mac_.device});
  // The family that expired and the one just started.
  EXPECT_NE(revoked.out.find("ended 2 refresh token families\n"), std::string::npos) << revoked.out << revoked.err;
  EXPECT_EQ(Tool({"refresh"}).status, device::Failure::kEmptyAnswer);
  // With the device revoked, the refusal is put down to the key and no longer to the token.
  EXPECT_EQ(Text(AuditLines().back(), "result"), "unknown_key");
}

// Every refusal of a refresh, and what it leaves: the token stays good for
// its own device unless it was presented again after being spent.
TEST_F(Lifecycle, RefreshRefusalsSpendNothingButAReplay) {
  // Registered like the first Mac, so its signature verifies and the token's binding to a device
  // is the reason left to refuse it. Its own directory keeps the first Mac's files as they are.
  const device::Identity other = Enroll(root_ / "other");
  device::HttpClient http;
  const std::string base = server_.base_url();
  const auto nonce = [&] { return *device::FetchNonce(http, base); };
  // `request` is a function because the token changes from case to case and a nonce serves once:
  // each request is signed only when its turn comes. `result` is expected in the audit line,
  // `line` in the server's output.
  struct Case {
    const char* name;
    // The form of a refresh with the token `token`.
    std::function<device::SignedRequest(const std::string& token)> request;
    const char* result;
    const char* line;
  };
  const Case cases[] = {
      {"unknown token", [&](const std::string&) { return *device::SignRefresh(mac_, "bm8gc3VjaCB0b2tlbg", nonce(), {}); },
       "unknown", "refresh token refused: unknown"},
      {"no token", [&](const std::string&) { return *device::SignRefresh(mac_, "", nonce(), {}); }, "unknown",
       "refresh token refused: unknown"},
      {"another device", [&](const std::string& token) { return *device::SignRefresh(other, token, nonce(), {}); },
       "other_device", "refresh token refused: bound to another device, family "},
      {"another client id",
       [&](const std::string& token) {
         device::RequestOptions options;
         options.client_id = "another-client";
         return *device::SignRefresh(mac_, token, nonce(), options);
       },
       "other_client", "refresh token refused: bound to another client id, family "},
      {"no nonce", [&](const std::string& token) { return *device::SignRefresh(mac_, token, "", {}); }, "bad_nonce",
       "request_nonce missing"},
      {"a nonce never handed out",
       [&](const std::string& token) {
         // As long as the nonces made in EachNonceServesOneRequest and encoded the same way, so it
         // is refused for being unknown and not for its form.
         return *device::SignRefresh(mac_, token, protocol::Base64Std(std::string(32, 'n')), {});
       },
       "bad_nonce", "request_nonce unknown"},
      {"signed by another key",
       [&](const std::string& token) {
         // A new key under the Mac's key id: the server looks up the Mac's key by that id, and the
         // signature doesn't verify with it.
         device::Identity forged = *device::NewIdentity();
         forged.signing_key_id = mac_.signing_key_id;
         return *device::SignRefresh(forged, token, nonce(), {});
       },
       "bad_request", "jws: signature verification failed"},
  };
  // One login serves all the cases, since each of them ends with a refresh that works and leaves a
  // new token.
  ASSERT_EQ(Login().status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = KeptToken();
    // Both sizes are taken before the request, so that the checks below see only what this refusal
    // added.
    const std::size_t audit = AuditLines().size(), log = server_.Stdout().size();
    auto refused = device::PostRequest(http, base, mac_, c.request(token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, device::Failure::kEmptyAnswer);
    EXPECT_EQ(Text(AuditLines(audit).at(0), "result"), c.result);
    EXPECT_NE(server_.Stdout().substr(log).find(c.line), std::string::npos) << server_.Stdout().substr(log);
    // This refresh presents the very token just refused. Its success proves that the refusal
    // didn't spend it, and it stores the token for the next case.
    const Ran still = Tool({"refresh"});
    EXPECT_EQ(still.status, 0) << "the token was spent: " << still.err;
  }
}

// A captured request is good once: posted again, with its nonce spent,
// expired, another server's or none, it is refused; of two racing with one
// nonce, one is served. For logins and key requests alike.
TEST_F(Lifecycle, EachNonceServesOneRequest) {
  // A second server with a directory of its own: the nonces it hands out are real, but have no
  // record at the first server.
  TempDir elsewhere;
  testing_support::Settings other_settings = Lanyard::DefaultSettings(elsewhere);
  Lanyard other(elsewhere, other_settings, "other");
  ASSERT_TRUE(other.WaitServing()) << other.Stderr();
  device::HttpClient http;
  const std::string base = server_.base_url();
  // Opened on the server's own nonce directory, so a record put here is one the server finds.
  store::FileRecordStore nonces({"", "", root_ / "nonce"}, store::NonceBudget{});
  // Stores a nonce whose expiry is one second in the past, which spares the test waiting for a
  // real one to run out.
  const auto expired = [&] {
    const std::string nonce = protocol::Base64Std(*protocol::RandomBytes(32));
    EXPECT_TRUE(nonces.PutNonce({nonce, "nonce", base::Now() - 1, "", ""}));
    return nonce;
  };

  using Sign = std::function<device::SignedRequest(const std::string& nonce)>;
  const struct {
    const char* grant;
    Sign sign;
  } grants[] = {
      {"login", [&](const std::string& n) { return *device::SignLogin(mac_, kUser, kPassword, n, {}); }},
      {"key request", [&](const std::string& n) { return *device::SignKeyRequest(mac_, "alice", n, {}); }},
  };
  for (const auto& grant : grants) {
    SCOPED_TRACE(grant.grant);
    // Served once first, so that its nonce is spent by the time the same request comes round again
    // as "posted again".
    const device::SignedRequest captured = grant.sign(*device::FetchNonce(http, base));
    ASSERT_TRUE(device::PostRequest(http, base, mac_, captured));
    const struct {
      const char* name;
      device::SignedRequest request;
      const char* line;
    } replays[] = {
        {"posted again", captured, "request_nonce already used"},
        {"expired", grant.sign(expired()), "request_nonce expired"},
        {"another server's", grant.sign(*device::FetchNonce(http, other.base_url())), "request_nonce unknown"},
        {"none", grant.sign(""), "request_nonce missing"},
    };
    for (const auto& replay : replays) {
      SCOPED_TRACE(replay.name);
      const std::size_t log = server_.Stdout().size();
      auto refused = device::PostRequest(http, base, mac_, replay.request);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, device::Failure::kEmptyAnswer);
      EXPECT_NE(server_.Stdout().substr(log).find(replay.line), std::string::npos);
      EXPECT_EQ(Text(AuditLines().back(), "result"), "bad_nonce");
    }

    // Two requests with one nonce, posted at once from two threads.
    const std::string shared = *device::FetchNonce(http, base);
    // Each is signed separately but carries the same nonce, and neither has been posted before, so
    // the nonce alone decides that one must lose.
    const device::SignedRequest racing[] = {grant.sign(shared), grant.sign(shared)};
    std::atomic<bool> go{false};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (const auto& request : racing) {
      // Each thread has its own client, so the two posts don't share a connection. They spin on
      // `go` so that neither gets a head start while the other thread is still being created.
      threads.emplace_back([&] {
        device::HttpClient own;
        while (!go) std::this_thread::yield();
        // Adds 1 for a served request and 0 for a refused one. A sum of 2 would mean that both
        // passed the nonce check, 0 that the two shut each other out.
        served += device::PostRequest(own, base, mac_, request).has_value();
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served.load(), 1);
  }
}

}  // namespace
