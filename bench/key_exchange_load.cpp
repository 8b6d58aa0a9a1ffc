// Version 2.0 key exchanges per second through the full server, per core
// the server used, against the bound that this machine's OpenSSL primitives
// set for one request's work on one core.
//
//   key_exchange_load <base url> <device dir> <user> <server pid> [connections] [seconds]
//
// The device in <device dir> must be registered and hold a key context from
// a key request (lanyard-device key-request). Requests are signed before the
// clock starts and cycled over keep-alive connections (TLS not verified: the
// benchmark's server has a self-signed certificate); one answer in 16 is
// opened and its key compared with the ECDH secret the device computes. The
// server's CPU time over the run (from /proc) gives the cores it used.
// Prints exchanges per second per core, the bound per core, their ratio and
// the goal; exits 1 when an answer failed or the goal is missed.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/key.h"
#include "protocol/openssl_util.h"
#include "protocol/client/response_reader.h"
#include <boost/json.hpp>
#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace {

using protocol::Key;
using protocol::openssl::Bytes;

std::string Sign(const Key& key, std::string_view input) {
  protocol::openssl::MDCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char signature[80];
  std::size_t length = sizeof signature;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx.get(), signature, &length, Bytes(input), input.size());
  return std::string(reinterpret_cast<char*>(signature), length);
}

bool Verify(const Key& key, std::string_view input, std::string_view signature) {
  protocol::openssl::MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(input), input.size()) == 1;
}

// Bare AES-256-GCM, one call: seal or open (tag checked).
bool GCM(bool seal, std::string_view key, std::string_view nonce, std::string_view in, std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  out.resize(in.size() + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const int n = static_cast<int>(seal ? in.size() : in.size() - 16);
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, o, &length, Bytes(in), n) == 1;
  if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in.data()) + n);
  ok = ok && EVP_CipherFinal_ex(ctx, o + length, &length) == 1;
  if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + n);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

constexpr double kGoal = 0.7;
constexpr std::size_t kOpenEvery = 16;

// One part of a request's primitive work.
struct Part {
  const char* name;
  double seconds = 0;  // summed over the rounds
};

// Seconds of primitive work in one key exchange request, as the server does
// it: parse the device's two public keys from their records, verify the
// request, open the key context, build the sealed key from its fixed 121-byte
// layout, build the device's point, ECDH, and the answer's JWE (ephemeral
// key, ECDH, KDF, AES-GCM). Adds this round's measure of each part to `parts`
// (empty on the first round) and returns the round's sum.
double MeasurePrimitives(const device::Identity& identity, std::vector<Part>& parts) {
  const std::string input(500, 'i');  // about a key exchange token's signing input
  const std::string signature = Sign(identity.signing, input);
  const std::string signing_pem = *device::PublicKeyPEM(identity.signing);
  const std::string encryption_pem = *device::PublicKeyPEM(identity.encryption);
  const Key certificate_key = std::move(*protocol::GenerateP256Key());
  const std::string pem = *protocol::encodePrivateKey(certificate_key);
  const std::string der = *protocol::FirstPEMBlock(pem);
  const std::string point = *protocol::P256PublicPoint(*protocol::GenerateP256Key());
  const std::string context_key(32, 'k'), nonce(12, 'n');
  std::string sealed_context, opened, sealed_body;
  GCM(true, context_key, nonce, pem, sealed_context);
  const std::string body(300, 'b');  // about a key exchange response body

  constexpr double kSeconds = 0.05;  // of CPU time per part, round and core
  const Part round[] = {
      {"two device public keys from PEM", bench::SecondsPerCall([&] {
         (void)protocol::ECPublicKeyFromPEM(signing_pem);
         (void)protocol::PublicKeyFromPEM(encryption_pem);
       }, kSeconds)},
      {"ECDSA P-256 verify", bench::SecondsPerCall([&] { Verify(identity.signing, input, signature); }, kSeconds)},
      {"AES-GCM open of the key context",
       bench::SecondsPerCall([&] { GCM(false, context_key, nonce, sealed_context, opened); }, kSeconds)},
      {"sealed key from its 121-byte layout",
       bench::SecondsPerCall([&] { (void)protocol::ECPrivateKeyFromDER(der); }, kSeconds)},
      {"device point to a key", bench::SecondsPerCall([&] { (void)protocol::P256KeyFromPoint(point); }, kSeconds)},
      {"ECDH",
       bench::SecondsPerCall([&] { (void)protocol::DeriveSharedSecret(certificate_key, identity.encryption); },
                             kSeconds)},
      {"JWE: keygen + ECDH + KDF + AES-GCM", bench::SecondsPerCall([&] {
         const Key ephemeral = *protocol::GenerateP256Key();
         std::string input_kdf = *protocol::DeriveSharedSecret(ephemeral, identity.encryption) + std::string(200, 'u');
         unsigned char digest[32];
         EVP_Digest(input_kdf.data(), input_kdf.size(), digest, nullptr, EVP_sha256(), nullptr);
         GCM(true, std::string_view(reinterpret_cast<char*>(digest), 32), nonce, body, sealed_body);
       }, kSeconds)},
  };
  if (parts.empty()) parts.assign(std::begin(round), std::end(round));
  double sum = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].seconds += round[i].seconds;
    sum += round[i].seconds;
  }
  return sum;
}

// CPU seconds (user and system) that process `pid` has used so far.
double CPUSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 14 is utime, 15 stime
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The certificate's public key, from the base64url DER a key request left.
Key CertificateKey(const std::string& certificate) {
  const std::string der = protocol::DecodeBase64URL(certificate).value_or("");
  const unsigned char* p = Bytes(der);
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  Key key(x509 != nullptr ? X509_get_pubkey(x509) : nullptr);
  X509_free(x509);
  return key;
}

// A signed exchange, with what checking its answer needs.
struct Exchange {
  std::string body;          // the form to post
  std::string party_v_info;  // the request's apv bytes
  std::string expected_key;  // standard Base64 of the ECDH secret
};

// Whether `answer` opens with the device's key and returns the expected key.
bool AnswerChecks(const device::Identity& identity, const Exchange& exchange, const std::string& answer) {
  auto opened = protocol::client::OpenResponse(answer, identity.encryption, exchange.party_v_info);
  if (!opened) return false;
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(opened->plaintext, ec);
  if (ec || !body.is_object()) return false;
  const boost::json::value* key = body.get_object().if_contains("key");
  return key != nullptr && key->is_string() && key->get_string() == exchange.expected_key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <base url> <device dir> <user> <server pid> [connections] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], dir = argv[2], user = argv[3], server_pid = argv[4];
  const int connections = argc > 5 ? std::atoi(argv[5]) : 4;
  const double seconds = argc > 6 ? std::atof(argv[6]) : 10;
  auto identity = device::LoadIdentity(dir);
  auto context = device::LoadKeyContext(dir);
  if (!identity || !context) {
    std::fprintf(stderr, "%s\n", (!identity ? identity.error() : context.error()).c_str());
    return 1;
  }
  const Key certificate_key = CertificateKey(context->certificate);
  if (!certificate_key) {
    std::fprintf(stderr, "the key context's certificate does not parse\n");
    return 1;
  }

  std::vector<Exchange> exchanges;
  for (int i = 0; i < 64; ++i) {
    const Key own = std::move(*protocol::GenerateP256Key());
    auto request = device::SignKeyExchange(*identity, user, context->key_context, *protocol::P256PublicPoint(own), {});
    exchanges.push_back({device::FormBody(device::TokenForm(*request)), request->party_v_info,
                         protocol::Base64Std(*protocol::DeriveSharedSecret(own, certificate_key))});
  }

  // Rounds of the primitives' measure and of load by turns, so that both see
  // the machine alike; the clients pause (none of their requests in flight)
  // while the primitives are measured.
  constexpr int kRounds = 7;
  const std::string url = base + "/token";
  std::atomic<bool> stop{false}, paused{true};
  std::atomic<int> in_flight{0};
  std::atomic<long> done{0}, failed{0}, opened{0}, wrong{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      device::HttpClient http({.cacert = "", .insecure = true});
      for (std::size_t i = static_cast<std::size_t>(c); !stop;) {
        ++in_flight;
        if (paused) {
          --in_flight;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const Exchange& exchange = exchanges[i % exchanges.size()];
        const bool open = i % kOpenEvery == 0;
        i += static_cast<std::size_t>(connections);
        auto answer = http.Send("POST", url, exchange.body);
        if (!answer || answer->status != 200 || answer->body.empty()) {
          ++failed;
        } else {
          ++done;
          if (open) {
            ++opened;
            if (!AnswerChecks(*identity, exchange, answer->body)) ++wrong;
          }
        }
        --in_flight;
      }
    });
  }
  // Each round's ratio compares the server with the primitives measured just
  // before it; the median of the rounds' ratios is the result.
  std::vector<Part> parts;
  std::vector<double> ratios;
  int measures = 0;  // of each part: rounds times CPUs
  double elapsed = 0, server_cpu = 0;
  for (int round = 0; round < kRounds; ++round) {
    double bound_seconds = 0;
    const int cpus = bench::OnEachCPU([&] { bound_seconds += MeasurePrimitives(*identity, parts); });
    bound_seconds /= cpus;
    measures += cpus;
    const long done_before = done;
    const double cpu_before = CPUSeconds(server_pid);
    const auto start = std::chrono::steady_clock::now();
    paused = false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / kRounds));
    paused = true;
    while (in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CPUSeconds(server_pid) - cpu_before;
    if (cpu_before < 0 || cpu <= 0) {
      std::fprintf(stderr, "no CPU time of server process %s\n", server_pid.c_str());
      return 1;
    }
    server_cpu += cpu;
    ratios.push_back(static_cast<double>(done - done_before) / cpu * bound_seconds);
  }
  stop = true;
  clients.clear();

  std::printf("primitive work of one key exchange request, on one core (mean of %d rounds on each core):\n",
              kRounds);
  double sum = 0;
  for (const Part& part : parts) {
    std::printf("  %-36s %8.1f us\n", part.name, part.seconds / measures * 1e6);
    sum += part.seconds / measures;
  }
  std::printf("  %-36s %8.1f us\n", "sum", sum * 1e6);
  std::printf("ratio of each round:");
  for (const double r : ratios) std::printf(" %.2f", r);
  std::printf("\n");
  const double rate = static_cast<double>(done) / elapsed;
  const double per_core = static_cast<double>(done) / server_cpu;
  const double ratio = bench::Quantile(ratios, 0.5);
  std::printf("key exchange through the server: %ld answered, %ld failed, %ld of them opened, %ld wrong; "
              "%d connections, %.1f s, %.0f req/s on %.2f cores\n",
              done.load(), failed.load(), opened.load(), wrong.load(), connections, elapsed, rate,
              server_cpu / elapsed);
  const bool met = ratio >= kGoal;
  std::printf("key_exchange req/s per core=%.0f bound per core=%.0f median ratio=%.2fx goal >= %.1fx %s\n",
              per_core, 1 / sum, ratio, kGoal, met ? "met" : "MISSED");
  return failed == 0 && wrong == 0 && opened > 0 && met ? 0 : 1;
}
