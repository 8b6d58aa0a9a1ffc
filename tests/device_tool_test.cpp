// The device tool's exit statuses: against answers no Lanyard server gives,
// served by a small HTTP server of the test's own, or no answer at all;
// against device files that name hostile device ids or are too large; with
// command lines it does not take; and against a TLS server that it trusts or
// does not. Every failure ends it with its status and a message, never a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "protocol/base64.h"
#include "protocol/certificate.h"
#include "protocol/jwe.h"
#include "protocol/jws.h"
#include "protocol/key.h"
#include "protocol/responses.h"
#include "tests/support/child_process.h"
#include "tests/support/lanyard_process.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Ran;
using testing_support::RunToEnd;
using testing_support::TempDir;

// A request as the canned server saw it.
struct Seen {
  // The second word of the request line, so it keeps a query string if there is one: "/nonce" from
  // "GET /nonce HTTP/1.1".
  std::string target;
  // What follows the blank line after the headers, or empty if that line did not arrive before the
  // connection ended.
  std::string body;
};

// Serves each connection one answer, made by `answer` from the request, and
// closes it.
class CannedServer {
 public:
  // Binds and listens before the thread starts, so url() can be used as soon as the constructor
  // returns: a connection made before the first accept4 waits in the listen queue.
  explicit CannedServer(std::function<std::string(const Seen&)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so sin_port is 0 and the system picks a free port. getsockname below
    // writes the chosen port back into the same struct for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. The flag goes first, so the loop ends once accept4 returns; shutdown wakes
  // an accept4 that is blocked; join waits until an answer in progress is sent. The descriptor is
  // closed last, so its number cannot be reused while the thread still accepts on it.
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  // Runs on thread_ and handles connections one after another: read a whole request, ask answer_
  // for the bytes, send them, close. answer_ is therefore called on this thread, and what it
  // captures must outlive the server.
  void Serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Goes back to the loop condition, which is how the thread ends after the destructor's
      // shutdown makes accept4 fail.
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // npos stands for "the end of the headers has not been seen yet"; it is tested in that sense
      // both in the loop and after it.
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        request.append(buffer, static_cast<std::size_t>(n));
        // Searches all the bytes gathered so far, not just the last read, so a blank line split
        // over two reads is still found.
        if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
          const std::size_t at = request.find("Content-Length: ");
          // The header name with its colon and space is 16 characters long. With headers ending at
          // 100 and a length of 20, wanted is 100 + 4 + 20 = 124. A header that is absent gives
          // npos, which is not below head_end, so no body is awaited.
          wanted = head_end + 4 + (at < head_end ? std::stoul(request.substr(at + 16)) : 0);
        }
        // The client keeps its side open while it waits for the answer, so reading on until end of
        // file would leave both sides waiting.
        if (head_end != std::string::npos && request.size() >= wanted) break;
      }
      // In "POST /token HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
      // from 5. If nothing was sent, first_space is npos, npos + 1 wraps round to 0 and the target
      // comes out empty.
      const std::size_t first_space = request.find(' ');
      const Seen seen{request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1),
                      head_end == std::string::npos ? "" : request.substr(head_end + 4)};
      const std::string answer = answer_(seen);
      // send may take just part of a large answer, hence the loop. An empty answer skips it, and
      // the connection closes without a byte.
      for (std::size_t sent = 0; sent < answer.size();) {
        // A tool that has read enough may hang up in the middle of an answer. MSG_NOSIGNAL turns
        // that into an error return, where SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::function<std::string(const Seen&)> answer_;
  int listener_ = -1;
  std::string url_;
  // Atomic because the destructor sets it on the test's thread while Serve reads it on its own.
  std::atomic<bool> stopping_{false};
  // Declared last, so the members that Serve uses are constructed before it.
  std::thread thread_;
};

// Builds a complete answer whose Content-Length matches the body, so what is wrong with it is what
// the case put in. Cases that need broken framing write their bytes by hand instead.
std::string HTTP(std::string_view body, std::string_view content_type = "application/json", int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A loopback port where nothing listens (one the system just handed out).
std::string ClosedPortURL() {
  // The socket is bound just to learn a free port number. It is never put into listening state, so
  // a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The device tool's command line.
std::vector<std::string> Tool(std::vector<std::string> args) {
  // The program's path goes in front, because the argument list given to RunToEnd starts with the
  // program to run.
  args.insert(args.begin(), LANYARD_DEVICE_TOOL);
  return args;
}

// Its tests share one device directory, made once by the tool's own init, and the private
// encryption key read from it. Tests that need altered device files copy the shared ones to a
// directory of their own.
class DeviceTool : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The encryption key is read back from the file
  // the tool wrote, so that Sealed can encrypt answers this very device is able to open.
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    ASSERT_EQ(RunToEnd(Tool({"init", "--dir", *scratch_ / "device"})).status, 0);
    auto key = protocol::ECPrivateKeyFromPEM(testing_support::ReadText(*scratch_ / "device/encryption-key.pem"));
    ASSERT_TRUE(key);
    encryption_ = new protocol::Key(std::move(*key));
  }
  // The suite's state sits behind static raw pointers, so it is released here by hand. Deleting is
  // harmless if set-up stopped early, as encryption_ is then still null.
  static void TearDownTestSuite() {
    delete encryption_;
    delete scratch_;
  }

  // `body` as the token endpoint's answer to the request in `seen`: a JWE to
  // the device, under the apv the request asked for.
  static std::string Sealed(const Seen& seen, const std::string& body) {
    const std::string& form = seen.body;
    // npos here means the request was no token request. The 400 then makes the tool end with
    // status 4, so a case that expects 6 fails visibly.
    const std::size_t at = form.find("assertion=");
    if (at == std::string::npos) return HTTP("", "text/plain", 400);
    // "assertion=" is 10 characters long. Found at 20 with the next '&' at 120, it gives 120 - 20
    // - 10 = 90 characters from 30. With no '&' after it the count is huge and substr stops at the
    // end of the form. The token needs no percent-decoding, as base64url and dots pass through a
    // form unchanged.
    const std::string token = form.substr(at + 10, form.find('&', at) - at - 10);
    auto jws = protocol::ParseJWS(token);
    if (!jws) return HTTP("", "text/plain", 400);
    // The request has to carry jwe_crypto as an object, since at and as_object throw otherwise.
    // Only apv is optional: without it the answer is sealed under an empty one.
    const json::value claims = json::parse(jws->payload);
    const json::value* apv = claims.at("jwe_crypto").as_object().if_contains("apv");
    auto jwe = protocol::EncryptTokenWithA256GCM(body, *encryption_, apv ? std::string(apv->as_string()) : "");
    return jwe ? HTTP(*jwe, protocol::kLoginResponseContentType) : HTTP("", "text/plain", 500);
  }

  // A real certificate in base64url of its DER bytes, for the case that must get past the
  // certificate check and fail on a later member.
  static std::string Certificate() {
    return protocol::Base64URL(protocol::GenerateCertificate("someone")->certificateDER);
  }

  static TempDir* scratch_;
  static protocol::Key* encryption_;
};

TempDir* DeviceTool::scratch_ = nullptr;
protocol::Key* DeviceTool::encryption_ = nullptr;

// Status 6 is for an answer that arrived but cannot be used. The one case with status 500 expects
// 4, which marks the line between the two: the HTTP status is judged apart from the content.
TEST_F(DeviceTool, BadAnswersEndItWithStatusSix) {
  // A usable nonce, so that key-request and login get as far as the token request, whose answer is
  // what their cases are about.
  const std::string nonce = HTTP(R"({"Nonce":"AAAA"})");
  struct Case {
    const char* name;
    std::string command;
    std::function<std::string(const Seen&)> answer;
    int status;
    // A part of the message that must appear somewhere on standard error, not the whole text.
    std::string message;
  } cases[] = {
      {"nonce not JSON", "nonce", [](const Seen&) { return HTTP("not json"); }, 6, "is not a JSON object"},
      {"nonce an array", "nonce", [](const Seen&) { return HTTP("[1,2]"); }, 6, "is not a JSON object"},
      {"nonce of a number", "nonce", [](const Seen&) { return HTTP(R"({"Nonce":5})"); }, 6, "has no \"Nonce\""},
      {"nonce nested deep", "nonce", [](const Seen&) { return HTTP(std::string(100000, '[')); }, 6,
       "is not a JSON object"},
      {"nonce endless", "nonce", [](const Seen&) { return HTTP(std::string(3 << 20, ' ')); }, 6,
       "answered more than"},
      {"nonce status 500", "nonce", [](const Seen&) { return HTTP("", "text/plain", 500); }, 4,
       "answered status 500"},
      {"token of another type", "key-request", [](const Seen&) { return HTTP("x.y.z", "text/plain"); }, 6,
       "content type"},
      {"token not a JWE", "key-request",
       [](const Seen&) { return HTTP("a.b.c.d.e", protocol::kLoginResponseContentType); }, 6, "does not open"},
      {"token a JSON text", "key-request", [](const Seen& seen) { return Sealed(seen, R"("text")"); }, 6,
       "is not a JSON object"},
      {"token without key context", "key-request",
       [](const Seen& seen) { return Sealed(seen, R"({"certificate":"AAAA"})"); }, 6, "no key context"},
      {"token with a bad certificate", "key-request",
       [](const Seen& seen) { return Sealed(seen, R"({"certificate":"AAAA","key_context":"a"})"); }, 6,
       "certificate"},
      {"token without exp", "key-request",
       [](const Seen& seen) {
         // The certificate is real and the key context is present, so the missing exp is what is
         // left to complain about.
         return Sealed(seen, R"({"certificate":")" + Certificate() + R"(","key_context":"a","iat":1})");
       },
       6, "has no \"exp\""},
      {"login with an ID token of a number", "login",
       [nonce](const Seen& seen) {
         if (seen.target == "/nonce") return nonce;
         if (seen.target == "/.well-known/jwks.json") return HTTP(R"({"keys":[]})");
         return Sealed(seen, R"({"id_token":5})");
       },
       6, "the ID token"},
  };
  for (const Case& c : cases) {
    // Every command but nonce fetches a nonce first.
    CannedServer server([&c, &nonce](const Seen& seen) {
      // For the nonce command the first half is false, so the case answers /nonce itself. For the
      // others the case sees just the requests that are not for /nonce.
      return c.command != "nonce" && seen.target == "/nonce" ? nonce : c.answer(seen);
    });
    // The server lives for one turn of the loop, so each case has its own port and no connection
    // is left over from the case before.
    std::vector<std::string> args{c.command, "--url", server.url()};
    if (c.command != "nonce") args.insert(args.end(), {"--dir", *scratch_ / "device", "--user", "someone"});
    if (c.command == "login") args.push_back("--password-stdin");
    // The password line is offered to every command, though just login is told to read it with
    // --password-stdin.
    const Ran ran = RunToEnd(Tool(args), "password\n");
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    // Standard error has to begin with the message, so neither output from a library nor a crash
    // report may come before it.
    EXPECT_TRUE(ran.err.starts_with("lanyard-device: ")) << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
  }
}

TEST_F(DeviceTool, CommandLinesItDoesNotTakeEndItWithStatusTwo) {
  const std::string dir = *scratch_ / "device";
  // The registration's first step, so that register gets to the pasted address.
  const CannedServer registration([](const Seen&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: http://provider.test/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fregister\r\n"
        "Set-Cookie: state=s; Path=/\r\nSet-Cookie: nonce=n; Path=/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::vector<std::string> reg = {"register", "--url", registration.url(), "--dir", dir};
  // Port 1 is not expected to have a server. A login that got as far as a request would end with
  // status 4, so status 2 shows that the empty password is refused first.
  const std::vector<std::string> login = {"login", "--url", "http://127.0.0.1:1", "--dir", dir, "--user", "someone",
                                          "--password-stdin"};
  const struct {
    std::vector<std::string> args;
    std::string message;
    // Empty unless a case sets it, so a command that reads standard input meets its end at once.
    std::string input = "";
  } cases[] = {
      {{}, "no command given"},
      {{"enroll", "--dir", dir}, "unknown command \"enroll\""},
      {{"nonce"}, "nonce needs --url"},
      {{"login", "--url", "http://127.0.0.1:1", "--dir", dir}, "login needs --user"},
      {{"nonce", "--url"}, "--url needs a value"},
      {{"nonce", "--url", "http://127.0.0.1:1", "--dir", dir}, "nonce takes no option --dir"},
      {{"init", "--dir", dir, "--insecure"}, "init takes no option --insecure"},
      {{"nonce", "http://127.0.0.1:1"}, "unexpected argument \"http://127.0.0.1:1\""},
      {{"login", "--url", "http://127.0.0.1:1", "--dir", dir, "--user", "someone", "--password", "secret"},
       "the password is never taken from the command line"},
      {{"register", "--url", "http://127.0.0.1:1", "--dir", dir, "--timeout", "soon"}, "--timeout takes a whole"},
      {{"register", "--url", "http://127.0.0.1:1", "--dir", dir, "--timeout", "0"}, "--timeout takes a whole"},
      {reg, "the pasted address: no code in the address", ""},
      {reg, "the pasted address: no code in the address", "\n"},
      {reg, "the pasted address: no code in the address", registration.url() + "/register?state=s\n"},
      {reg, "the pasted address: not an address", "http://127.0.0.1/register?code=a b\n"},
      {login, "the password is empty", ""},
      {login, "the password is empty", "\nsecret\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    const Ran ran = RunToEnd(Tool(c.args), c.input, 20s);
    // The message must start a line, though not the first one. The check below puts a newline
    // before the output so that the first line can match in the same way as later ones.
    EXPECT_EQ(ran.status, 2) << line << ": " << ran.err;
    // register prints the sign-in address before it reads the pasted one.
    EXPECT_NE(("\n" + ran.err).find("\nlanyard-device: " + c.message), std::string::npos) << line << ": " << ran.err;
    EXPECT_NE(ran.err.find("Try 'lanyard-device --help'."), std::string::npos) << line;
    EXPECT_EQ(ran.out, "") << line;
    // "secret" occurs in two cases: as the value of --password, and as the second input line after
    // an empty password line. Neither may be echoed in an error message.
    EXPECT_EQ(ran.err.find("secret"), std::string::npos) << line;
  }
}

TEST_F(DeviceTool, NoAnswerOrAnotherStatusEndsItWithStatusFour) {
  // Status 4 covers both a request that failed in transport and an answer with another HTTP
  // status. In "closed mid-answer" the header promises 100 bytes but 8 follow, so the transfer is
  // cut short even though the status was 200.
  const struct Case {
    const char* name;
    std::string command;
    std::function<std::string(const Seen&)> answer;  // none: nothing listens
    // For the transport failures this is libcurl's own error text, so a change of wording there
    // shows up here.
    std::string message;
  } cases[] = {
      {"nothing listens", "nonce", nullptr, "Couldn't connect to server"},
      {"closed without a word", "nonce", [](const Seen&) { return std::string(); }, "Server returned nothing"},
      {"closed mid-answer", "nonce",
       [](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Nonce\""); },
       "Transferred a partial file"},
      {"not HTTP", "nonce", [](const Seen&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); },
       "Unsupported protocol"},
      {"redirected", "nonce",
       [](const Seen&) { return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"; },
       "answered status 302"},
      {"token refused", "key-request", [](const Seen&) { return HTTP("", "text/plain", 400); },
       "answered status 400"},
  };
  for (const Case& c : cases) {
    // The server cannot be moved, as it holds a thread and an atomic, so emplace builds it in
    // place, and just for cases that have an answer function.
    std::optional<CannedServer> server;
    if (c.answer) server.emplace(c.answer);
    std::vector<std::string> args{c.command, "--url", server ? server->url() : ClosedPortURL()};
    if (c.command != "nonce") args.insert(args.end(), {"--dir", *scratch_ / "device", "--user", "someone"});
    const Ran ran = RunToEnd(Tool(args), "", 30s);
    EXPECT_EQ(ran.status, 4) << c.name << ": " << ran.err;
    // The message has to name the address that failed, right after the tool's name.
    EXPECT_TRUE(ran.err.starts_with("lanyard-device: http://127.0.0.1:")) << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
  }
}

// Device files past 1 MiB, valid but for their size, are refused with status
// 3 before any request goes out (the server named listens nowhere).
TEST_F(DeviceTool, DeviceFilesOverTheBoundEndItWithStatusThree) {
  // 1048576 bytes, the bound itself, so any file that is not empty goes over it once padded. The
  // 40 bytes of key-context.json become 1048616. Newlines are white space to JSON and may trail a
  // PEM block, so nothing but the size is at fault.
  const std::string padding(1 << 20, '\n');
  const struct {
    const char* file;
    std::string content;
  } cases[] = {
      {"device.json", testing_support::ReadText(*scratch_ / "device/device.json") + padding},
      {"signing-key.pem", testing_support::ReadText(*scratch_ / "device/signing-key.pem") + padding},
      {"encryption-key.pem", testing_support::ReadText(*scratch_ / "device/encryption-key.pem") + padding},
      {"key-context.json", R"({"certificate":"AAAA","key_context":"a"})" + padding},
  };
  for (const auto& c : cases) {
    // A fresh directory for each file, so that one file at a time is too large.
    const TempDir device;
    for (const char* name : {"device.json", "signing-key.pem", "encryption-key.pem"}) {
      fs::copy(*scratch_ / ("device/" + std::string(name)), device / name);
    }
    // Replaces the copy made above, or creates key-context.json, which is not among the copied
    // files. The temporary stream closes at the end of the statement, so the content is on disk
    // before the tool runs.
    std::ofstream(device / c.file, std::ios::trunc) << c.content;
    const Ran ran = RunToEnd(
        Tool({"key-exchange", "--url", ClosedPortURL(), "--dir", device.path(), "--user", "someone"}), "", 30s);
    // The URL names a closed port, which would give status 4 if a request were tried. Status 3
    // thus also shows that the files are checked first.
    EXPECT_EQ(ran.status, 3) << c.file << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.file + std::string(" is larger than 1048576 bytes")), std::string::npos)
        << c.file << ": " << ran.err;
  }
}

// The shipped server over HTTPS, with a certificate for 127.0.0.1 from a CA
// of the test's own, against the tool's trust options.
TEST(DeviceToolTLS, TrustsTheSystemsCAsTheGivenCAOrWithInsecureAny) {
  const TempDir dir;
  // A failure here does not stop the test, as an EXPECT does not return. A missing certificate
  // then shows again when the server does not start.
  const auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const Ran ran = RunToEnd(args, "", 60s);
    EXPECT_EQ(ran.status, 0) << ran.err;
  };
  // Both are proper CAs, but just "ca" signs the server's certificate. "other-ca" shows that trust
  // depends on who signed, not on being given some CA file.
  for (const std::string ca : {"ca", "other-ca"}) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir / (ca + ".key"), "-out", dir / (ca + ".crt"), "-days", "2", "-subj", "/CN=Lanyard test " + ca,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  }
  testing_support::Settings settings = testing_support::Lanyard::DefaultSettings(dir);
  settings["USE_HTTPS"] = "true";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", settings["PSSO_TLSPRIVATEKEYPATH"], "-out",
           settings["PSSO_TLSCERTIFICATECHAINPATH"], "-days", "2", "-subj", "/CN=127.0.0.1", "-CA", dir / "ca.crt",
           "-CAkey", dir / "ca.key", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
           "extendedKeyUsage=serverAuth"});
  testing_support::Lanyard server(dir, settings);
  ASSERT_TRUE(server.WaitServing()) << server.Stderr();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  // Reaches the same server under a name its certificate does not list, to test the name check
  // apart from the signature check.
  const std::string by_name = "https://localhost:" + std::to_string(server.port());

  constexpr char kUntrusted[] = "SSL peer certificate or SSH remote key was not OK";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error; none: a nonce on standard output
  } cases[] = {
      {"the system's CAs", {"--url", url}, 4, kUntrusted},
      {"the server's CA", {"--url", url, "--cacert", dir / "ca.crt"}, 0, ""},
      {"another CA", {"--url", url, "--cacert", dir / "other-ca.crt"}, 4, kUntrusted},
      {"the server's CA, another name", {"--url", by_name, "--cacert", dir / "ca.crt"}, 4, kUntrusted},
      {"a CA file that is missing", {"--url", url, "--cacert", dir / "missing.crt"}, 4, "Problem with the SSL CA cert"},
      {"insecure", {"--url", url, "--insecure"}, 0, ""},
      {"insecure, another name", {"--url", by_name, "--insecure"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "nonce");
    const Ran ran = RunToEnd(Tool(args), "", 30s);
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    if (c.message.empty()) {
      EXPECT_TRUE(ran.out.starts_with(R"({"nonce":")")) << c.name << ": " << ran.out;
    } else {
      EXPECT_TRUE(ran.err.starts_with("lanyard-device: " + url.substr(0, 8))) << c.name << ": " << ran.err;
      EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
      EXPECT_EQ(ran.out, "") << c.name;
    }
  }
  // The server must still end properly after the handshakes that clients broke off.
  EXPECT_TRUE(server.Stop());
}

// A device file that names a device id leaving the record directory is
// refused before anything is written, so no record lands outside it.
TEST_F(DeviceTool, RegisterRefusesDeviceIDsThatLeaveTheDirectory) {
  // Laid out so that an escape would hit something: devices/ lies beside jwks.json, so "../jwks"
  // joined to devices/ with ".json" added would name the service key file.
  const TempDir state;
  fs::create_directories(state / "devices");
  std::ofstream(state / "jwks.json") << "the service key";
  const json::object original = json::parse(testing_support::ReadText(*scratch_ / "device/device.json")).as_object();
  // A path to a sibling file, a path into a subdirectory, the parent itself, and a name with a NUL
  // byte. The last needs its length of 3 given, or the string would end at the NUL and be a plain
  // "x".
  for (const std::string& id : {std::string("../jwks"), std::string("a/b"), std::string(".."), std::string("x\0y", 3)}) {
    const TempDir device;
    for (const char* name : {"signing-key.pem", "encryption-key.pem"}) {
      fs::copy(*scratch_ / ("device/" + std::string(name)), device / name);
    }
    json::object hostile = original;
    // The rest of the file stays as init wrote it, so the id is the one thing there is to refuse.
    hostile["device"] = id;
    std::ofstream(device / "device.json") << json::serialize(hostile);

    const Ran ran =
        RunToEnd(Tool({"write-records", "--dir", device.path(), "--devices", state / "devices", "--keys", state / "keys"}));
    EXPECT_EQ(ran.status, 3) << id << ": " << ran.err;
    EXPECT_NE(ran.err.find("names a device id"), std::string::npos) << ran.err;
    EXPECT_EQ(testing_support::ReadText(state / "jwks.json"), "the service key");
    EXPECT_TRUE(fs::is_empty(state / "devices"));
    // Not even the directory for keys may have been created, so the id has to be checked before
    // any directory is made.
    EXPECT_FALSE(fs::exists(state / "keys"));
  }
}

// The private keys are written with mode 0600 through files of their own: a
// link planted where a key's temporary file used to be is not followed.
TEST_F(DeviceTool, InitWritesKeysPrivatelyAndFollowsNoPlantedLink) {
  const TempDir dir;
  // The target of the planted links. Writing through any of them would change this text.
  std::ofstream(dir / "outside") << "untouched";
  fs::create_directory(dir / "device");
  for (const char* name : {"signing-key.pem", "encryption-key.pem", "device.json"}) {
    fs::create_symlink(dir / "outside", dir / ("device/" + std::string(name) + ".new"));
  }
  ::umask(022);
  // The child inherits the umask set above. A file created with the usual 0666 would come out as
  // 0644 under it, so the 0600 checked below must be the tool's own choice.
  ASSERT_EQ(RunToEnd(Tool({"init", "--dir", dir / "device"})).status, 0);
  EXPECT_EQ(testing_support::ReadText(dir / "outside"), "untouched");
  for (const char* name : {"signing-key.pem", "encryption-key.pem"}) {
    struct stat st;
    // lstat does not follow links, so a link left in the key's place would show as a link and fail
    // the check for a regular file.
    ASSERT_EQ(::lstat((dir / ("device/" + std::string(name))).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::size_t files = 0;
  // Adds 1 for each entry that is not a link. The planted links may stay where they are; what
  // counts is the two keys and device.json, 3 in all.
  for (const auto& entry : fs::directory_iterator(dir / "device")) files += !entry.is_symlink();
  EXPECT_EQ(files, 3u);  // no temporary file left
}

}  // namespace
