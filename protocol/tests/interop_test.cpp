// Checks our JOSE against the npm "jose" package and Node's crypto, driven
// through tests/interop/jose_tool.mjs (one JSON request in, one answer out).
// Needs tests/interop/node_modules: npm ci --prefix tests/interop
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/jwe.h"
#include "protocol/signing_key.h"
#include "protocol/jws.h"
#include "protocol/responses.h"
#include "protocol/client/response_reader.h"
#include "protocol/tests/test_support.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that node runs
// with the environment of the test.
extern char** environ;

namespace protocol {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const fs::path kInteropDir = LANYARD_INTEROP_DIR;

// Runs the Node tool on `request` and returns its answer; the child is waited
// for by its process id.
json::object RunJose(const json::object& request) {
  // mkdtemp overwrites the six X at the end in place, so the path has to be a writable string and
  // is complete only after the call.
  std::string made = (fs::temp_directory_path() / "lanyard-interop-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return {};
  }
  const fs::path dir = made;  // made here, so removed here
  const fs::path in = dir / "request.json";
  const fs::path out = dir / "answer.json";
  // The temporary stream is closed at the end of this statement, so the request is fully on disk
  // before the child opens it.
  std::ofstream(in) << json::serialize(request);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output are files, not pipes, so neither process can block on a full pipe,
  // however long the request or answer is.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string script = (kInteropDir / "jose_tool.mjs").string();
  char node[] = "node";
  char* argv[] = {node, const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  // The result is an error number, not -1 with errno, and pid may be used only when it is 0.
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // If nothing was started, status keeps its 0, which reads as a clean exit, so only the "cannot
  // start node" check reports the failure.
  if (spawned == 0) waitpid(pid, &status, 0);

  std::stringstream answer;
  answer << std::ifstream(out).rdbuf();
  // The answer is already in memory. Removing the directory before the checks cleans up on failure
  // too.
  fs::remove_all(dir);
  // ASSERT macros need a function that returns void, so the checks here are EXPECT and the code
  // runs on. After a failed start the answer is empty, does not parse, and the caller gets an
  // empty object, on which at("ok") throws and ends the test.
  EXPECT_EQ(spawned, 0) << "cannot start node";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed";
  boost::system::error_code ec;
  json::value value = json::parse(answer.str(), ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "node answered: " << answer.str();
    return {};
  }
  return value.as_object();
}

// Checks once, before the first test, that the npm package is there. A fatal failure in a global
// SetUp keeps GoogleTest from running the tests, so a missing install gives one clear message
// instead of a failure in each test.
class InteropEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kInteropDir / "node_modules" / "jose" / "package.json"))
        << "the jose package is not installed: run npm ci --prefix " << kInteropDir.string();
  }
};
// Registration has to happen before RUN_ALL_TESTS, which initialising a global ensures. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

// The point is 0x04, x and y, so x starts at byte 1 and y at byte 33. A JWK's d must be the full
// 32 bytes, but PrivateScalar drops leading zeros: a 31-byte scalar gets one zero byte back in
// front.
json::object PrivateJWK(const Key& key) {
  const std::string point = *P256PublicPoint(key);
  return {{"kty", "EC"}, {"crv", "P-256"}, {"x", Base64URL(point.substr(1, 32))},
          {"y", Base64URL(point.substr(33))}, {"d", Base64URL(std::string(32 - PrivateScalar(key)->size(), '\0') + *PrivateScalar(key))}};
}

// A refresh request as lanyard-device signs it (the vendor publishes none
// with its keys): jose verifies it with the device's public key and reads
// the header and claims a Mac sends; our reader takes what it needs.
TEST(Interop, JoseVerifiesTheDeviceToolsRefreshRequest) {
  auto identity = device::NewIdentity();
  ASSERT_TRUE(identity) << identity.error();
  device::RequestOptions options;
  options.client_id = "psso-client";
  options.audience = "https://idp.example/token";
  auto request = device::SignRefresh(*identity, "the-refresh-token", "the-request-nonce", options);
  ASSERT_TRUE(request) << request.error().text;

  json::object jwk = PrivateJWK(identity->signing);
  // Without d the tool gets the public half only, as a server would.
  jwk.erase("d");
  const json::object verified = RunJose({{"op", "verify"}, {"jws", request->token}, {"jwk", jwk}, {"alg", "ES256"}});
  ASSERT_EQ(verified.at("ok"), true) << json::serialize(verified);
  // The whole header is compared, so an additional member fails as well as a wrong one. Boost.JSON
  // compares objects without regard to member order.
  EXPECT_EQ(verified.at("header"), json::parse(R"({"alg":"ES256","kid":")" + identity->signing_key_id +
                                               R"(","typ":"platformsso-refresh-request+jwt"})"));
  const json::object claims = json::parse(verified.at("payload").as_string()).as_object();
  std::vector<std::string> names;
  for (const auto& member : claims) names.emplace_back(member.key());
  // Sorted because the order of claims does not matter; the comparison then demands exactly this
  // set of names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"aud", "client_id", "exp", "grant_type", "iat", "iss", "jwe_crypto", "nonce",
                                             "refresh_token", "request_nonce", "scope"}))
      << "no user name, no password";
  EXPECT_EQ(claims.at("grant_type"), "refresh_token");
  EXPECT_EQ(claims.at("client_id"), claims.at("iss"));
  EXPECT_EQ(claims.at("aud"), "https://idp.example/token");
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);
  EXPECT_EQ(claims.at("jwe_crypto").as_object().at("alg"), "ECDH-ES");

  // The key is rebuilt from the public point, so our reader, like jose, verifies without the
  // private key.
  auto read = VerifyJWTAndReturnUserClaims(request->token, *P256KeyFromPoint(*P256PublicPoint(identity->signing)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->first.GrantType, "refresh_token");
  EXPECT_EQ(read->first.RefreshToken, "the-refresh-token");
  EXPECT_EQ(read->first.RequestNonce, "the-request-nonce");
  EXPECT_EQ(read->first.ClientID, "psso-client");
  // The signer hands back the nonce it chose beside the token; it must be the one inside, since a
  // caller can match the response only by it.
  EXPECT_EQ(read->first.Nonce, request->nonce);
}

TEST(Interop, JoseDecryptsOurResponse) {
  const Key device = testing::NewKey();
  const std::string body = R"({"id_token":"x","note":"\u003c&\u2028 ünïcode"})";
  for (const std::string& apv : {std::string(""), testing::ExampleText("login_example.login_request_claims.jwe_crypto.apv")}) {
    auto jwe = EncryptTokenWithA256GCM(body, device, apv);
    ASSERT_TRUE(jwe);
    // The tool is not told the apv separately, so it has to take it from the header, and
    // decryption works only if our key derivation used the same bytes.
    const json::object answer = RunJose({{"op", "decrypt"}, {"jwe", *jwe}, {"jwk", PrivateJWK(device)}});
    ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
    EXPECT_EQ(answer.at("plaintext").as_string(), body);
    EXPECT_EQ(answer.at("header").at("apv").as_string(), apv);
  }
}

TEST(Interop, JoseVerifiesOurIDTokenWithThePublishedKey) {
  auto jwks = CreateSigningKey();
  ASSERT_TRUE(jwks);
  const Key device = testing::NewKey();
  IDTokenRequestBody request;
  request.ClientID = "client";
  request.Nonce = "n-1";
  const IDTokenSubject subject{.shortname = "u", .fullname = "u", .groups = {"g1", "g2"}, .email = "u", .upn = "u"};
  // IDTokenInputs holds references and views. The temporary returned by PrivateKey() lives until
  // the end of this full expression, so the call has to stay inside it; a named IDTokenInputs
  // filled this way would keep a dangling service_key.
  auto jwe = CreateIDTokenResponse({.issuer = "https://idp.example",
                                    .request = request,
                                    .subject = subject,
                                    .refresh_token = "refresh",
                                    .service_key = *jwks->PrivateKey(),
                                    .service_key_id = jwks->KID,
                                    .device_key = device});
  ASSERT_TRUE(jwe);
  const json::object decrypted = RunJose({{"op", "decrypt"}, {"jwe", *jwe}, {"jwk", PrivateJWK(device)}});
  ASSERT_EQ(decrypted.at("ok"), true) << json::serialize(decrypted);
  const json::object body = json::parse(decrypted.at("plaintext").as_string()).as_object();

  // Built from the stored KID, X and Y alone, so the test also shows that these fields belong to
  // the key in Pem that signed the token.
  const json::object published = {{"kty", "EC"}, {"use", "sig"}, {"crv", "P-256"}, {"kid", jwks->KID},
                                  {"x", jwks->X}, {"y", jwks->Y}, {"alg", "ES256"}};
  const json::object verified = RunJose({{"op", "verify"}, {"jws", body.at("id_token")}, {"jwk", published}, {"alg", "ES256"}});
  ASSERT_EQ(verified.at("ok"), true) << json::serialize(verified);
  EXPECT_EQ(verified.at("header"), json::parse(R"({"alg":"ES256","kid":")" + jwks->KID + R"(","typ":"JWT"})"));
  const json::object claims = json::parse(verified.at("payload").as_string()).as_object();
  EXPECT_EQ(claims.at("aud"), "client");
  EXPECT_EQ(claims.at("nonce"), "n-1");

  // A token whose signature is altered is refused there too.
  std::string forged(body.at("id_token").as_string());
  // The swap between A and B guarantees a different character. It is not the last one, because 64
  // signature bytes take 86 characters and the last carries just 2 significant bits: A and B there
  // would decode to the same bytes.
  forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(RunJose({{"op", "verify"}, {"jws", forged}, {"jwk", published}, {"alg", "ES256"}}).at("ok"), false);
}

TEST(Interop, TokensJoseSignsVerifyOrFailInOurs) {
  // An exp of 1 lies in 1970, yet the good cases must verify: the function under test hands the
  // claim on and does not judge it.
  const std::string payload = R"({"username":"u","exp":1})";
  // The tool must manage to sign each case; the last field says whether our verifier accepts the
  // result.
  struct Case {
    const char* alg;
    const char* form;
    bool b64;
    bool verifies;
  };
  // The accepted cases mix three curves, three serialisations and unencoded payloads. The refused
  // ones are the form general-two and algorithms that are not ECDSA.
  const Case cases[] = {
      {"ES256", "compact", true, true},     {"ES256", "flattened", true, true},
      {"ES256", "general", true, true},     {"ES384", "compact", true, true},
      {"ES384", "flattened", true, true},   {"ES512", "compact", true, true},
      {"ES512", "general", true, true},     {"ES256", "compact", false, true},
      {"ES256", "flattened", false, true},  {"ES512", "general", false, true},
      {"ES256", "general-two", true, false}, {"none", "compact", true, false},
      {"HS256", "compact", true, false},    {"RS256", "compact", true, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.alg) + " " + c.form + (c.b64 ? "" : " unencoded");
    const json::object signed_token =
        RunJose({{"op", "sign"}, {"alg", c.alg}, {"payload", payload}, {"form", c.form}, {"b64", c.b64}});
    ASSERT_EQ(signed_token.at("ok"), true) << name << json::serialize(signed_token);
    std::string token(signed_token.at("token").as_string());
    if (!c.b64) {
      // jose leaves an unencoded payload detached; put it in place.
      if (std::string_view(c.form) == "compact") {
        // A detached compact token reads header..signature, so the payload goes in right after the
        // first dot. It contains no dot itself, which keeps the token at three parts.
        token.insert(token.find('.') + 1, payload);
      } else {
        json::object object = json::parse(token).as_object();
        object["payload"] = payload;
        token = json::serialize(object);
      }
    }
    // Keys not on a curve are checked with a P-256 key of our own.
    const std::string pem(signed_token.at("pem").as_string());
    // The stand-alone P-256 key gives the verifier something usable in the non-ECDSA cases, so the
    // refusal comes from the token and not from an absent key.
    const Key key = pem.find("BEGIN PUBLIC KEY") != std::string::npos && std::string_view(c.alg).starts_with("ES")
                        ? std::move(*ECPublicKeyFromPEM(pem))
                        : testing::NewKey();
    std::expected<KeyRequestBody, std::string> claims;
    testing::Printed([&] { claims = VerifyJWTAndReturnKeyRequestClaims(token, key); });
    EXPECT_EQ(claims.has_value(), c.verifies) << name << ": " << (claims ? "" : claims.error());
    if (claims) {
      EXPECT_EQ(claims->Username, "u") << name;
      EXPECT_EQ(claims->Exp, 1) << name;
    }
  }
}

TEST(Interop, KeyExchangeSecretMatchesTheOtherSide) {
  const Key device = testing::NewKey();
  // Both calls below need this same 32-byte key, since the second opens the key context that the
  // first one sealed.
  const std::string context_key(32, '\x11');
  KeyRequestBody request;
  request.Username = "dave";
  auto issued = CreateKeyRequestResponseClaims(request, device, context_key);
  ASSERT_TRUE(issued);
  // The issued claims are encrypted to the device, so they are opened with its key before
  // certificate and key context can be read.
  const json::object issued_body = json::parse(client::OpenResponse(*issued, device)->plaintext).as_object();

  // The tool sees the certificate but not the key context. Its secret can equal ours only if the
  // sealed private key belongs to the certificate's public key.
  const json::object other = RunJose({{"op", "ecdh"}, {"certificate", issued_body.at("certificate")}});
  ASSERT_EQ(other.at("ok"), true) << json::serialize(other);
  KeyRequestBody exchange;
  // The exchange needs no user name here; what links it to the first request is the key context
  // carried over from the answer.
  exchange.RequestType = "key_exchange";
  exchange.KeyContext = issued_body.at("key_context").as_string();
  exchange.OtherPublicKey = other.at("point").as_string();
  auto answered = CreateKeyExchangeResponseClaims(exchange, device, context_key);
  ASSERT_TRUE(answered) << answered.error();
  const json::object decrypted = RunJose({{"op", "decrypt"}, {"jwe", *answered}, {"jwk", PrivateJWK(device)}});
  ASSERT_EQ(decrypted.at("ok"), true) << json::serialize(decrypted);
  EXPECT_EQ(json::parse(decrypted.at("plaintext").as_string()).at("key"), other.at("secret"));
}

}  // namespace
}  // namespace protocol
