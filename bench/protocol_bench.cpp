// Times each protocol operation and the bare OpenSSL primitives it is made
// of, then prints each operation's cost over the sum of its primitives beside
// the goal; exits 1 when an operation misses it.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/client/response_reader.h"
#include "protocol/ecdsa.h"
#include "protocol/jwe.h"
#include "protocol/signing_key.h"
#include "protocol/jws.h"
#include "pkg/base/print.h"
#include "protocol/responses.h"

namespace {

using protocol::Key;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Everything the operations work on, made once.
struct Fixture {
  // All four keys exist before the constructor's body runs, and the body uses each of them, so
  // they must stay member initializers.
  Key service = std::move(*protocol::CreateSigningKey()->PrivateKey());
  Key device_signing = NewKey();
  Key device_encryption = NewKey();
  // Stands for the other party of the key exchange, which sees only its public point. The bare
  // primitives also use it: as the curve template for key generation, the private side of ECDH and
  // the key that the certificate is for.
  Key peer = NewKey();
  // The key context is sealed under this key in the constructor and handed back in key_exchange,
  // so BM_KeyExchange must pass the same key or the context won't open.
  std::string context_key = std::string(32, '\x42');
  std::string apv = protocol::Base64URL(std::string(118, 'v'));
  std::string request_token;
  std::string login_body;
  protocol::IDTokenRequestBody login_request;
  protocol::KeyRequestBody key_request;
  protocol::KeyRequestBody key_exchange;
  std::string signing_input = std::string(600, 's');  // about an ID token's header and claims

  // Each step feeds the next. A signed token is verified into login_request, whose fields go into
  // the ID token inside login_body; the answer to key_request then supplies the key context that
  // key_exchange needs.
  Fixture() {
    const std::string claims =
        R"({"iat":1656005132,"jwe_crypto":{"alg":"ECDH-ES","enc":"A256GCM","apv":")" + apv +
        R"("},"password":"bar","request_nonce":"AwABAAAAAAADAOz_BADv_xtgu_SM1Mvoq02PYz_YfXxx5FAg",)"
        R"("scope":"openid offline_access urn:apple:platformsso","grant_type":"password","username":"foo",)"
        R"("aud":"https://idp.example/token","client_id":"aaff1524-fa35-40c5-94e3-2b233c5f2965",)"
        R"("nonce":"DDF68171-409D-4E2C-91F0-9E42D7745365"})";
    const std::string input = protocol::Base64URL(R"({"alg":"ES256","kid":"Ws9mKynZxyUSNXYtMGAjjLO+Jg16HCa/5pJO0udNWJ4=","typ":"JWT"})") +
                              "." + protocol::Base64URL(claims);
    // The signature covers the encoded header and claims joined by a dot, so it can only be made
    // once that text is final. It is the raw form that JWS carries, two halves of 32 bytes, not
    // the DER form that DigestSign below returns.
    request_token = input + "." + protocol::Base64URL(*protocol::SignRawECDSA(device_signing, EVP_sha256(), 32, input));
    // Taking the request from the verifier, rather than filling it by hand, gives the response
    // benchmarks the same fields that a real login would.
    login_request = std::move(protocol::VerifyJWTAndReturnUserClaims(request_token, device_signing)->first);

    protocol::IDTokenClaims id;
    // Fixed times, one hour apart (1700003600 - 1700000000 = 3600 s), keep these claims the same
    // from run to run.
    id.Exp = 1700003600;
    id.Iat = 1700000000;
    id.Iss = "https://idp.example";
    id.Aud = login_request.ClientID;
    id.Nonce = login_request.Nonce;
    id.Groups = {"software-install", "psso-standard-users"};
    id.Subject = id.UPN = id.Name = id.Email = "foo";
    // The body holds a really signed ID token, so BM_EncryptLoginBody encrypts a text of realistic
    // length.
    login_body = protocol::ToJSON(protocol::IDTokenResponseBody{*protocol::SignClaims(service, "kid", id), "refresh-token-16", 60000, "Bearer"});

    key_request.Username = "foo";
    key_request.JWECrypto.Apv = apv;
    // The key context can't be made up here: it comes out of a real key response, which is opened
    // with the device's private key as a client would do.
    auto issued = protocol::CreateKeyRequestResponseClaims(key_request, device_encryption, context_key);
    const auto body = boost::json::parse(protocol::client::OpenResponse(*issued, device_encryption)->plaintext);
    key_exchange = key_request;
    key_exchange.KeyContext = body.at("key_context").as_string();
    // Standard Base64 of the public point, whereas apv is base64url.
    key_exchange.OtherPublicKey = protocol::Base64Std(*protocol::P256PublicPoint(peer));
  }
};

// Built on the first call and shared by the benchmarks from then on; they only read it, so their
// order doesn't matter.
Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// Marks the run as failed but does not leave the benchmark's function, so the lines after a call,
// such as those that free contexts, still run.
void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("operation failed");
}

// ---- Operations ----

void BM_VerifyV1Request(benchmark::State& state) {
  // The recipe in main allows for one ECDSA verification only, so decoding the token and parsing
  // its claims count as overhead in the ratio.
  for (auto _ : state) Check(protocol::VerifyJWTAndReturnUserClaims(F().request_token, F().device_signing).has_value(), state);
}

void BM_SignClaims(benchmark::State& state) {
  // Filled outside the loop, so that only encoding and signing are timed.
  protocol::IDTokenClaims id;
  id.Iss = "https://idp.example";
  id.Groups = {"software-install", "psso-standard-users"};
  id.Subject = id.UPN = id.Name = id.Email = "foo";
  for (auto _ : state) Check(protocol::SignClaims(F().service, "kid", id).has_value(), state);
}

void BM_EncryptLoginBody(benchmark::State& state) {
  for (auto _ : state) Check(protocol::EncryptTokenWithA256GCM(F().login_body, F().device_encryption, F().apv).has_value(), state);
}

// Signs the ID token and encrypts the answer in one call; its recipe is therefore those of
// BM_SignClaims and BM_EncryptLoginBody put together.
void BM_CreateIDTokenResponse(benchmark::State& state) {
  const protocol::IDTokenSubject subject{.shortname = "foo", .fullname = "foo",
                                         .groups = {"software-install", "psso-standard-users"},
                                         .email = "foo", .upn = "foo"};
  // The argument is put together inside the loop, so building it is part of the measured time.
  for (auto _ : state) {
    Check(protocol::CreateIDTokenResponse({.issuer = "https://idp.example",
                                           .request = F().login_request,
                                           .subject = subject,
                                           .refresh_token = "refresh-token-16",
                                           .service_key = F().service,
                                           .service_key_id = "kid",
                                           .device_key = F().device_encryption})
              .has_value(),
          state);
  }
}

void BM_KeyRequest(benchmark::State& state) {
  for (auto _ : state) Check(protocol::CreateKeyRequestResponseClaims(F().key_request, F().device_encryption, F().context_key).has_value(), state);
}

void BM_KeyExchange(benchmark::State& state) {
  // The same request is replayed in each iteration; its key context was sealed once, in the
  // fixture.
  for (auto _ : state) Check(protocol::CreateKeyExchangeResponseClaims(F().key_exchange, F().device_encryption, F().context_key).has_value(), state);
}

// ---- Bare OpenSSL primitives ----

std::string DigestSign(const Key& key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A DER signature for P-256 takes at most 72 bytes: two integers of up to 33 bytes, each with a
  // 2-byte header, inside a 2-byte sequence header (2 + 2 * 35).
  unsigned char sig[80];
  // Goes in as the buffer's capacity and comes back as the length written, which varies from one
  // signature to the next.
  std::size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

void BM_ECDSASignP256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DigestSign(F().service, F().signing_input));
}

void BM_ECDSAVerifyP256(benchmark::State& state) {
  const std::string sig = DigestSign(F().service, F().signing_input);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, F().service.get());
    // Returns 1 for a valid signature, 0 for a wrong one and possibly a negative value on an
    // error, hence the comparison with 1 rather than a test for non-zero.
    const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                    reinterpret_cast<const unsigned char*>(F().signing_input.data()), F().signing_input.size());
    EVP_MD_CTX_free(ctx);
    Check(ok == 1, state);
  }
}

// Each primitive in the cheapest form OpenSSL offers: a key generated from
// a ready key's curve, ECDH with the quick check of the peer's point (all
// that P-256, of cofactor 1, needs).
void BM_ECKeygenP256(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, F().peer.get(), nullptr);
    // Stays null if key generation fails, and EVP_PKEY_free accepts null.
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, state);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
}

void BM_ECDHP256(benchmark::State& state) {
  for (auto _ : state) {
    // The check needs a context on the peer's key, while the derivation runs on our own, so there
    // are two.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(F().device_encryption.get(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(F().peer.get(), nullptr);
    unsigned char z[32];
    std::size_t len = sizeof z;
    EVP_PKEY_derive_init(ctx);
    // The 0 turns off the full validation that set_peer would otherwise do, as the quick check has
    // just covered the point; leaving it on would add a costly scalar multiplication to the
    // baseline.
    Check(EVP_PKEY_public_check_quick(check) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx, F().device_encryption.get(), 0) == 1 &&
              EVP_PKEY_derive(ctx, z, &len) == 1,
          state);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_CTX_free(check);
  }
}

void BM_AES256GCM1KiB(benchmark::State& state) {
  const std::string key(32, 'k'), iv(12, 'i'), plaintext(1024, 'p');
  // GCM ciphertext is as long as its plaintext, so the tag lands right behind it, at offset 1024.
  unsigned char out[1024 + 16];
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(plaintext.data()), 1024);
    // Writes no bytes in GCM mode but completes the tag, so it has to come before the tag is read.
    EVP_EncryptFinal_ex(ctx, out + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 1024);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}

// A new certificate for a key: the fields, the public key, the signature and
// the DER form.
void BM_X509Sign(benchmark::State& state) {
  for (auto _ : state) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Points into the certificate, which keeps ownership: adding an entry edits the subject in
    // place, and the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("foo"), -1, -1, 0);
    // Copies the name, so the entry has to be added first. Subject and issuer are then equal, to
    // match the signature by the certificate's own key.
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // 365 days of 86400 s.
    X509_gmtime_adj(X509_getm_notAfter(cert), 31536000);
    X509_set_pubkey(cert, F().peer.get());
    // Returns the signature's size on success, not 1.
    Check(X509_sign(cert, F().peer.get(), EVP_sha256()) > 0, state);
    // A null pointer makes i2d_X509 allocate the buffer, which is then ours to free.
    unsigned char* der = nullptr;
    benchmark::DoNotOptimize(i2d_X509(cert, &der));
    OPENSSL_free(der);
    X509_free(cert);
  }
}

// The function's name becomes the benchmark's name, and the recipes in main look times up by it,
// so a rename has to be made in both places.
BENCHMARK(BM_VerifyV1Request);
BENCHMARK(BM_SignClaims);
BENCHMARK(BM_EncryptLoginBody);
BENCHMARK(BM_CreateIDTokenResponse);
BENCHMARK(BM_KeyRequest);
BENCHMARK(BM_KeyExchange);
BENCHMARK(BM_ECDSASignP256);
BENCHMARK(BM_ECDSAVerifyP256);
BENCHMARK(BM_ECKeygenP256);
BENCHMARK(BM_ECDHP256);
BENCHMARK(BM_AES256GCM1KiB);
BENCHMARK(BM_X509Sign);

// Keeps each benchmark's CPU time per iteration, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A name reported again replaces its earlier time. The value is in the run's time unit,
    // nanoseconds by default, and main's division by 1e3 for microseconds relies on that.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the fixture now, so that its cost doesn't fall into the first benchmark's timing.
  F();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // What each operation needs of the primitives.
  const std::map<std::string, std::vector<std::string>> recipes = {
      {"BM_VerifyV1Request", {"BM_ECDSAVerifyP256"}},
      {"BM_SignClaims", {"BM_ECDSASignP256"}},
      {"BM_EncryptLoginBody", {"BM_ECKeygenP256", "BM_ECDHP256", "BM_AES256GCM1KiB"}},
      {"BM_CreateIDTokenResponse", {"BM_ECDSASignP256", "BM_ECKeygenP256", "BM_ECDHP256", "BM_AES256GCM1KiB"}},
      {"BM_KeyRequest", {"BM_ECKeygenP256", "BM_X509Sign", "BM_AES256GCM1KiB", "BM_ECKeygenP256", "BM_ECDHP256", "BM_AES256GCM1KiB"}},
      {"BM_KeyExchange", {"BM_AES256GCM1KiB", "BM_ECDHP256", "BM_ECKeygenP256", "BM_ECDHP256", "BM_AES256GCM1KiB"}},
  };
  constexpr double kGoal = 1.25;
  const auto& t = reporter.times();
  base::Println("operation cost over the sum of its primitives");
  bool missed = false;
  for (const auto& [operation, parts] : recipes) {
    // An operation that did not run, for instance because of --benchmark_filter, is left out of
    // the table and doesn't count as a miss.
    if (!t.contains(operation)) continue;
    double sum = 0;
    bool complete = true;
    for (const std::string& part : parts) {
      // Once a part is missing, complete stays false and at(), which would throw, is not reached.
      // A primitive listed twice in a recipe is added twice, as the operation does that work
      // twice.
      complete = complete && t.contains(part);
      if (complete) sum += t.at(part);
    }
    if (!complete) continue;
    const double ratio = t.at(operation) / sum;
    // A ratio equal to the goal still meets it: 125 us over primitives of 100 us gives 1.25 and
    // passes. One miss is enough to fail the run, but the remaining operations are still printed.
    missed = missed || ratio > kGoal;
    char line[160];
    std::snprintf(line, sizeof line, "%-26s %10.1f us / %10.1f us = %.2fx goal <= %.2fx %s", operation.c_str(),
                  t.at(operation) / 1e3, sum / 1e3, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
    base::Println(line);
  }
  benchmark::Shutdown();
  return missed ? 1 : 0;  // a goal missed fails the run
}
