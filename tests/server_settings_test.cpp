// What docs/operations.md promises of the server's settings at start and
// while it runs: start-up refusals and their exit statuses, the listen address
// as ":port", routes moved by their settings, and the running nonce sweep.
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"
#include "tests/support/test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

class ServerSettings : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new state directory and default settings, for the next row of a table.
  void Fresh() {
    dir_ = std::make_unique<TempDir>();
    settings_ = Lanyard::DefaultSettings(*dir_);
    started_ = std::time(nullptr);
  }

  // A self-signed RSA certificate, and a key that is not its key.
  bool MakeMismatchedTLSFiles() {
    const Ran certificate = RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      *dir_ / "cert.key", "-out", settings_["PSSO_TLSCERTIFICATECHAINPATH"], "-subj",
                                      "/CN=localhost", "-days", "2"});
    const Ran other = RunToEnd({"openssl", "genrsa", "-out", settings_["PSSO_TLSPRIVATEKEYPATH"], "2048"});
    return certificate.status == 0 && other.status == 0;
  }

  std::unique_ptr<TempDir> dir_;
  Settings settings_;
  std::time_t started_ = 0;
};

// Start-up that must stop: the exit status, and the last line on the channel
// that says why.
TEST_F(ServerSettings, StartUpRefusals) {
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    int status;
    const char* stdout_end;  // the end of standard output
    const char* logger;      // the last logger line, without its stamp
  };
  const Case cases[] = {
      {"corrupt key record",
       [this] { return static_cast<bool>(std::ofstream(settings_["PSSO_JWKSFILEPATH"]) << "{not json"); },
       255, "jwks file exists. reading\nError getting JWKS. Make sure to run as root.\n", nullptr},
      {"TLS key that does not match its certificate",
       [this] {
         settings_["USE_HTTPS"] = "true";
         return MakeMismatchedTLSFiles();
       },
       1, nullptr, "Server failed to start due to err: tls: failed to load private key "},
      {"nonce sweep interval not a number",
       [this] {
         settings_["LANYARD_NONCE_SWEEP_SECONDS"] = "1m";
         return true;
       },
       255, nullptr, "Setting refused: LANYARD_NONCE_SWEEP_SECONDS: want a whole number of seconds from 1 to 86400"},
      {"enrollment sign-in neither true nor empty",
       [this] {
         settings_["LANYARD_ENROLLMENT_SIGN_IN"] = "TRUE";
         return true;
       },
       255, nullptr, "Setting refused: LANYARD_ENROLLMENT_SIGN_IN: want true or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(c.prepare());
    Lanyard server(*dir_, settings_);
    const std::optional<int> status = server.WaitExit();
    ASSERT_TRUE(status && WIFEXITED(*status)) << "still running or killed";
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << server.Stderr();
    if (c.stdout_end != nullptr) {
      EXPECT_THAT(server.Stdout(), ::testing::EndsWith(c.stdout_end));
    }
    if (c.logger != nullptr) {
      const std::vector<std::string> lines = LoggerTexts(server.Stderr(), started_, std::time(nullptr));
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines.back(), ::testing::StartsWith(c.logger));
    }
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "lanyard.port"));
  }
}

// Where the server listens and which paths reach the token and nonce
// handlers: each row requests a path and expects a status and the handler's
// line (or none).
TEST_F(ServerSettings, AddressAndMovedRoutes) {
  struct Request {
    const char* method;
    const char* target;
    int status;
    const char* line;  // what the handler prints first; empty when none is reached
  };
  struct Case {
    const char* name;
    Settings changes;
    std::vector<Request> requests;
  };
  const Case cases[] = {
      {":port, all interfaces",
       {{"PSSO_ADDRESS", ":0"}},
       {{"GET", "/nonce", 200, "Request for /nonce"}}},
      {"moved token and nonce routes",
       {{"PSSO_ENDPOINTTOKEN", "/psso/token2"}, {"PSSO_ENDPOINTNONCE", "/psso/nonce2"}},
       {{"POST", "/psso/token2", 200, "Request for /token"},
        {"POST", "/token", 404, ""},
        {"GET", "/psso/nonce2", 200, "Request for /nonce"},
        {"GET", "/nonce", 404, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    for (const auto& [name, value] : c.changes) settings_[name] = value;
    Lanyard server(*dir_, settings_);
    ASSERT_TRUE(server.WaitServing()) << server.Stderr();
    EXPECT_THAT(LoggerTexts(server.Stderr(), started_, std::time(nullptr)),
                ::testing::ElementsAre("Server is starting on " + settings_["PSSO_ADDRESS"]));
    for (const Request& request : c.requests) {
      SCOPED_TRACE(request.target);
      const std::size_t mark = server.Stdout().size();
      auto answer = Exchange(server.port(), testing_support::Request(request.method, request.target));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, request.status);
      const std::string printed = server.Stdout().substr(mark);
      if (*request.line == '\0') {
        EXPECT_EQ(printed, "");
      } else {
        EXPECT_THAT(printed, ::testing::StartsWith(std::string(request.line) + "\n"));
      }
    }
  }
}

// The running server deletes expired nonce records at the interval its
// setting names, and keeps the others.
TEST_F(ServerSettings, RunningServerSweepsExpiredNonces) {
  auto records = testing_support::OpenRecords(settings_);
  ASSERT_TRUE(records) << records.error().text;
  store::RecordStore& nonces = *records->records;
  // Counted afresh each time: a record store counts from what it saw.
  auto count = [&] {
    auto now = testing_support::OpenRecords(settings_);
    return now ? now->records->NonceCount() : 99;
  };
  ASSERT_TRUE(nonces.PutNonce({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", started_ - 1, "", ""}));
  ASSERT_TRUE(nonces.PutNonce({"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "nonce", started_ + 3600, "", ""}));
  settings_["LANYARD_NONCE_SWEEP_SECONDS"] = "1";

  Lanyard server(*dir_, settings_);
  ASSERT_TRUE(server.WaitServing()) << server.Stderr();
  EXPECT_TRUE(WaitFor([&] { return count() == 1; }, 5s)) << "not swept";
  // The next sweeps (one a second) keep the live one.
  EXPECT_FALSE(WaitFor([&] { return count() == 0; }, 2500ms)) << "the live one is swept too";
  EXPECT_TRUE(server.process().Running());
}

}  // namespace
