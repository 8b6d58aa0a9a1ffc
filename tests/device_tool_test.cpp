// The device tool against answers no Lanyard server gives, served by a small
// HTTP server of the test's own, and against device files that name hostile
// device ids. Bad answers end it with status 6 and a message, never a crash.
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
  std::string target;
  std::string body;
};

// Serves each connection one answer, made by `answer` from the request, and
// closes it.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(const Seen&)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  void Serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
          const std::size_t at = request.find("Content-Length: ");
          wanted = head_end + 4 + (at < head_end ? std::stoul(request.substr(at + 16)) : 0);
        }
        if (head_end != std::string::npos && request.size() >= wanted) break;
      }
      const std::size_t first_space = request.find(' ');
      const Seen seen{request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1),
                      head_end == std::string::npos ? "" : request.substr(head_end + 4)};
      const std::string answer = answer_(seen);
      for (std::size_t sent = 0; sent < answer.size();) {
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
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string HTTP(std::string_view body, std::string_view content_type = "application/json", int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The device tool's command line.
std::vector<std::string> Tool(std::vector<std::string> args) {
  args.insert(args.begin(), LANYARD_DEVICE_TOOL);
  return args;
}

class DeviceTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    ASSERT_EQ(RunToEnd(Tool({"init", "--dir", *scratch_ / "device"})).status, 0);
    auto key = protocol::ECPrivateKeyFromPEM(testing_support::ReadText(*scratch_ / "device/encryption-key.pem"));
    ASSERT_TRUE(key);
    encryption_ = new protocol::Key(std::move(*key));
  }
  static void TearDownTestSuite() {
    delete encryption_;
    delete scratch_;
  }

  // `body` as the token endpoint's answer to the request in `seen`: a JWE to
  // the device, under the apv the request asked for.
  static std::string Sealed(const Seen& seen, const std::string& body) {
    const std::string& form = seen.body;
    const std::size_t at = form.find("assertion=");
    if (at == std::string::npos) return HTTP("", "text/plain", 400);
    const std::string token = form.substr(at + 10, form.find('&', at) - at - 10);
    auto jws = protocol::ParseJWS(token);
    if (!jws) return HTTP("", "text/plain", 400);
    const json::value claims = json::parse(jws->payload);
    const json::value* apv = claims.at("jwe_crypto").as_object().if_contains("apv");
    auto jwe = protocol::EncryptTokenWithA256GCM(body, *encryption_, apv ? std::string(apv->as_string()) : "");
    return jwe ? HTTP(*jwe, protocol::kLoginResponseContentType) : HTTP("", "text/plain", 500);
  }

  static std::string Certificate() {
    return protocol::Base64URL(protocol::genCert("someone")->certificateDER);
  }

  static TempDir* scratch_;
  static protocol::Key* encryption_;
};

TempDir* DeviceTool::scratch_ = nullptr;
protocol::Key* DeviceTool::encryption_ = nullptr;

TEST_F(DeviceTool, BadAnswersEndItWithStatusSix) {
  const std::string nonce = HTTP(R"({"Nonce":"AAAA"})");
  struct Case {
    const char* name;
    std::string command;
    std::function<std::string(const Seen&)> answer;
    int status;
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
    CannedServer server(c.answer);
    std::vector<std::string> args{c.command, "--url", server.url()};
    if (c.command != "nonce") args.insert(args.end(), {"--dir", *scratch_ / "device", "--user", "someone"});
    if (c.command == "login") args.push_back("--password-stdin");
    const Ran ran = RunToEnd(Tool(args), "password\n");
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    EXPECT_TRUE(ran.err.starts_with("lanyard-device: ")) << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
  }
}

// A device file that names a device id leaving the record directory is
// refused before anything is written, so no record lands outside it.
TEST_F(DeviceTool, RegisterRefusesDeviceIDsThatLeaveTheDirectory) {
  const TempDir state;
  fs::create_directories(state / "devices");
  std::ofstream(state / "jwks.json") << "the service key";
  const json::object original = json::parse(testing_support::ReadText(*scratch_ / "device/device.json")).as_object();
  for (const std::string& id : {std::string("../jwks"), std::string("a/b"), std::string(".."), std::string("x\0y", 3)}) {
    const TempDir device;
    for (const char* name : {"signing-key.pem", "encryption-key.pem"}) {
      fs::copy(*scratch_ / ("device/" + std::string(name)), device / name);
    }
    json::object hostile = original;
    hostile["device"] = id;
    std::ofstream(device / "device.json") << json::serialize(hostile);

    const Ran ran =
        RunToEnd(Tool({"write-records", "--dir", device.path(), "--devices", state / "devices", "--keys", state / "keys"}));
    EXPECT_EQ(ran.status, 3) << id << ": " << ran.err;
    EXPECT_NE(ran.err.find("names a device id"), std::string::npos) << ran.err;
    EXPECT_EQ(testing_support::ReadText(state / "jwks.json"), "the service key");
    EXPECT_TRUE(fs::is_empty(state / "devices"));
    EXPECT_FALSE(fs::exists(state / "keys"));
  }
}

// The private keys are written with mode 0600 through files of their own: a
// link planted where a key's temporary file used to be is not followed.
TEST_F(DeviceTool, InitWritesKeysPrivatelyAndFollowsNoPlantedLink) {
  const TempDir dir;
  std::ofstream(dir / "outside") << "untouched";
  fs::create_directory(dir / "device");
  for (const char* name : {"signing-key.pem", "encryption-key.pem", "device.json"}) {
    fs::create_symlink(dir / "outside", dir / ("device/" + std::string(name) + ".new"));
  }
  ::umask(022);
  ASSERT_EQ(RunToEnd(Tool({"init", "--dir", dir / "device"})).status, 0);
  EXPECT_EQ(testing_support::ReadText(dir / "outside"), "untouched");
  for (const char* name : {"signing-key.pem", "encryption-key.pem"}) {
    struct stat st;
    ASSERT_EQ(::lstat((dir / ("device/" + std::string(name))).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "device")) files += !entry.is_symlink();
  EXPECT_EQ(files, 3u);  // no temporary file left
}

}  // namespace
