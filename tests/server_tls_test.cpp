// The shipped server's TLS policy, as `openssl s_client` meets it.
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/lanyard_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

enum class Certificate { kRSA, kECDSA };

// What the client saw of one handshake.
struct Handshake {
  bool ok = false;
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;
  std::string group;    // of the key exchange, as OpenSSL names it ("prime256v1")
  std::string alpn;     // empty when none was negotiated
  std::string output;
};

std::string Find(const std::string& text, const char* pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

class TLSPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = Lanyard::DefaultSettings(dir_);
    settings_["USE_HTTPS"] = "true";
    started_ = std::time(nullptr);
  }

  // Runs a command to its end; true when it exited with status 0.
  bool Run(std::vector<std::string> argv, const std::string& stdin_path = "/dev/null") {
    ChildProcess child(SpawnOptions{.argv = std::move(argv),
                                    .environment = CurrentEnvironment(),
                                    .stdin_path = stdin_path,
                                    .stdout_path = dir_ / "command.stdout",
                                    .stderr_path = dir_ / "command.stderr"});
    const std::optional<int> status = child.Wait(30s);
    output_ = ReadText(dir_ / "command.stdout") + ReadText(dir_ / "command.stderr");
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // Makes a self-signed certificate of the kind and starts the server with it.
  bool ServeWith(Certificate kind) {
    const std::string key = settings_["PSSO_TLSPRIVATEKEYPATH"];
    const std::string chain = settings_["PSSO_TLSCERTIFICATECHAINPATH"];
    const bool made =
        kind == Certificate::kRSA
            ? Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", chain,
                   "-subj", "/CN=localhost", "-days", "2"})
            : Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key}) &&
                  Run({"openssl", "req", "-x509", "-new", "-key", key, "-out", chain, "-subj", "/CN=localhost",
                       "-days", "2"});
    if (!made) {
      ADD_FAILURE() << output_;
      return false;
    }
    server_.emplace(dir_, settings_);
    const bool serving = server_->WaitServing();
    port_ = server_->port();
    return serving;
  }

  Handshake Connect(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"timeout", "20", "openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    Handshake h;
    const bool exited_ok = Run(argv);
    h.output = output_;
    // The "New," line names the suite's own version for TLS 1.2 suites (SSLv3
    // for AES256-SHA), and the session block is not always printed for TLS 1.3.
    h.version = Find(output_, R"(New, (TLSv1\.3), Cipher is)");
    if (h.version.empty()) h.version = Find(output_, R"(Protocol *: (\S+))");
    h.cipher = Find(output_, R"(Cipher is (\S+))");
    h.group = Find(output_, R"(Server Temp Key: \w+, ([\w-]+),)");
    h.alpn = Find(output_, R"(ALPN protocol: (\S+))");
    h.ok = exited_ok && !h.cipher.empty() && h.cipher != "(NONE)";
    return h;
  }

  // The logger lines about failed handshakes, once at least one is there.
  std::vector<std::string> HandshakeErrors() {
    WaitForText(server_->stderr_path(), "TLS handshake error", 10s);
    std::vector<std::string> errors;
    for (const std::string& text : LoggerTexts(server_->Stderr(), started_, std::time(nullptr))) {
      if (text.find("handshake") != std::string::npos) errors.push_back(text);
    }
    return errors;
  }

  TempDir dir_;
  int port_ = 0;  // the port the running server reported
  Settings settings_;
  std::time_t started_ = 0;
  std::optional<Lanyard> server_;
  std::string output_;
};

struct Refused {
  const char* name;
  Certificate certificate;
  std::vector<std::string> options;
};

class RefusedHandshake : public TLSPolicy, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedHandshake, FailsAndIsLoggedOnceNamingThePeer) {
  ASSERT_TRUE(ServeWith(GetParam().certificate));
  const Handshake h = Connect(GetParam().options);
  EXPECT_FALSE(h.ok) << h.output;
  const std::vector<std::string> errors = HandshakeErrors();
  ASSERT_EQ(errors.size(), 1u) << server_->Stderr();
  EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: .+)")))
      << errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RefusedHandshake,
    ::testing::Values(
        // The client's own security level would refuse these old versions.
        Refused{"TLS10", Certificate::kRSA, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}},
        Refused{"TLS11", Certificate::kRSA, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
        Refused{"X25519Only", Certificate::kRSA, {"-groups", "X25519"}},
        // The suites without ECDHE need no group, so only the ECDHE ones are offered.
        Refused{"X25519OnlyTLS12",
                Certificate::kRSA,
                {"-tls1_2", "-groups", "X25519", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"}},
        Refused{"UnlistedSuite", Certificate::kRSA, {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}},
        Refused{"OnlyH2", Certificate::kRSA, {"-alpn", "h2"}},
        Refused{"ECDSACertificateTLS12", Certificate::kECDSA, {"-tls1_2"}}),
    [](const auto& test) { return std::string(test.param.name); });

struct Accepted {
  const char* name;
  Certificate certificate;
  std::vector<std::string> options;
  const char* version;
  const char* cipher;  // "" when any will do
  const char* group;   // "" when any will do
  const char* alpn;    // "" when none is to be negotiated
};

class AcceptedHandshake : public TLSPolicy, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedHandshake, NegotiatesWhatThePolicyPrefers) {
  ASSERT_TRUE(ServeWith(GetParam().certificate));
  const Handshake h = Connect(GetParam().options);
  ASSERT_TRUE(h.ok) << h.output;
  EXPECT_EQ(h.version, GetParam().version);
  if (*GetParam().cipher) {
    EXPECT_EQ(h.cipher, GetParam().cipher);
  }
  if (*GetParam().group) {
    EXPECT_EQ(h.group, GetParam().group);
  }
  EXPECT_EQ(h.alpn, GetParam().alpn);
}

constexpr char kReversedSuites[] =
    "AES256-SHA:AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";

INSTANTIATE_TEST_SUITE_P(
    Clients, AcceptedHandshake,
    ::testing::Values(
        Accepted{"Default", Certificate::kRSA, {}, "TLSv1.3", "", "", ""},
        Accepted{"ServerSuiteOrderWins", Certificate::kRSA, {"-tls1_2", "-cipher", kReversedSuites}, "TLSv1.2",
                 "ECDHE-RSA-AES128-GCM-SHA256", "prime256v1", ""},
        Accepted{"LastSuiteAlone", Certificate::kRSA, {"-tls1_2", "-cipher", "AES256-SHA"}, "TLSv1.2", "AES256-SHA",
                 "", ""},
        Accepted{"P256PreferredTLS12", Certificate::kRSA, {"-tls1_2", "-groups", "P-521:P-384:P-256"}, "TLSv1.2",
                 "", "prime256v1", ""},
        // The client's X25519 key share is refused; the retry asks for P-256.
        Accepted{"P256PreferredTLS13", Certificate::kRSA, {"-tls1_3", "-groups", "X25519:P-521:P-384:P-256"},
                 "TLSv1.3", "", "prime256v1", ""},
        Accepted{"P521Alone", Certificate::kRSA, {"-groups", "P-521"}, "TLSv1.3", "", "secp521r1", ""},
        Accepted{"H2AndHTTP11", Certificate::kRSA, {"-alpn", "h2,http/1.1"}, "TLSv1.3", "", "", "http/1.1"},
        Accepted{"ECDSACertificateTLS13", Certificate::kECDSA, {"-tls1_3"}, "TLSv1.3", "", "", ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TLSPolicy, ServesHTTPWithTheFilesLoadedAtStart) {
  ASSERT_TRUE(ServeWith(Certificate::kRSA));
  // Loaded once when listening began: later changes don't matter.
  std::filesystem::remove(settings_["PSSO_TLSPRIVATEKEYPATH"]);
  std::filesystem::remove(settings_["PSSO_TLSCERTIFICATECHAINPATH"]);
  std::ofstream(dir_ / "request") << "GET /nonce HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The server ends the connection without a TLS close_notify, which makes
  // s_client report an error: its status is not looked at.
  Run({"timeout", "20", "openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port_)},
      dir_ / "request");
  EXPECT_NE(output_.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("{\"Nonce\":\""), std::string::npos) << output_;
}

// One session ticket per handshake (a client spends one per resumption and
// gets a fresh one each time), and a client that brings it back resumes.
TEST_F(TLSPolicy, IssuesOneTicketThatResumesTheSession) {
  ASSERT_TRUE(ServeWith(Certificate::kRSA));
  std::ofstream(dir_ / "request") << "GET /nonce HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string session = dir_ / "session.pem";
  const std::vector<std::string> client = {"timeout", "20", "openssl", "s_client", "-connect",
                                           "127.0.0.1:" + std::to_string(port_), "-tls1_3", "-ign_eof"};
  auto with = [&](std::vector<std::string> options) {
    std::vector<std::string> argv = client;
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  };
  // The answer arrives after the ticket, so reading it means the ticket came.
  Run(with({"-msg", "-sess_out", session}), dir_ / "request");
  ASSERT_NE(output_.find("HTTP/1.1 200 OK"), std::string::npos) << output_;
  std::size_t tickets = 0;
  for (std::size_t at = output_.find("<<< TLS 1.3, Handshake [length "); at != std::string::npos;
       at = output_.find("<<< TLS 1.3, Handshake [length ", at + 1)) {
    if (output_.compare(output_.find("], ", at) + 3, 16, "NewSessionTicket") == 0) ++tickets;
  }
  EXPECT_EQ(tickets, 1u) << output_;

  Run(with({"-sess_in", session}), dir_ / "request");
  EXPECT_NE(output_.find("Reused, TLSv1.3"), std::string::npos) << output_;
  EXPECT_NE(output_.find("HTTP/1.1 200 OK"), std::string::npos) << output_;
}

}  // namespace
