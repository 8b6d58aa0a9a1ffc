// Version 2.0 key exchanges per second through the full server, per core
// the server used, against the bound that this machine's OpenSSL primitives
// set for one request's work per core, with every core at that work at once
// as the server's loops are.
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
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/certificate.h"
#include "protocol/ecdsa.h"
#include "protocol/jwe.h"
#include "protocol/key.h"
#include "protocol/openssl_util.h"
#include "protocol/client/response_reader.h"
#include <boost/json.hpp>
#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace {

using protocol::Key;
using protocol::openssl::Bytes;

// A TLS 1.3 connection whose two ends talk through memory, with the suite
// that the server's policy picks for its clients (AES-256-GCM).
class MemoryTLS {
 public:
  MemoryTLS() {
    auto made = protocol::GenerateCertificate("bench");
    auto key = made ? protocol::ECPrivateKeyFromPEM(made->keyPEM) : std::unexpected(made.error());
    const unsigned char* der = made ? Bytes(made->certificateDER) : nullptr;
    X509* certificate = made ? d2i_X509(nullptr, &der, static_cast<long>(made->certificateDER.size())) : nullptr;
    if (key && certificate != nullptr && SSL_CTX_use_certificate(server_ctx_.get(), certificate) == 1 &&
        SSL_CTX_use_PrivateKey(server_ctx_.get(), key->get()) == 1) {
      SSL_CTX_set_num_tickets(server_ctx_.get(), 0);
      SSL_CTX_set_ciphersuites(client_ctx_.get(), "TLS_AES_256_GCM_SHA384");
      server_.reset(SSL_new(server_ctx_.get()));
      client_.reset(SSL_new(client_ctx_.get()));
      BIO *server_end = nullptr, *client_end = nullptr;
      BIO_new_bio_pair(&server_end, 1 << 16, &client_end, 1 << 16);
      SSL_set_bio(server_.get(), server_end, server_end);
      SSL_set_bio(client_.get(), client_end, client_end);
      SSL_set_accept_state(server_.get());
      SSL_set_connect_state(client_.get());
      for (int i = 0; i < 8 && !(SSL_is_init_finished(server_.get()) && SSL_is_init_finished(client_.get())); ++i) {
        SSL_do_handshake(client_.get());
        SSL_do_handshake(server_.get());
      }
    }
    X509_free(certificate);
  }

  // The client sends `request` and the server reads it; the server answers
  // `answer` and the client reads it. False when the connection failed.
  bool Exchange(std::string_view request, std::string_view answer) {
    return server_ && Pass(client_.get(), server_.get(), request) && Pass(server_.get(), client_.get(), answer);
  }

 private:
  bool Pass(SSL* from, SSL* to, std::string_view bytes) {
    if (SSL_write(from, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) return false;
    for (std::size_t got = 0; got < bytes.size();) {
      const int n = SSL_read(to, buffer_, sizeof buffer_);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  using CtxPtr = std::unique_ptr<SSL_CTX, protocol::openssl::Deleter<SSL_CTX_free>>;
  using SSLPtr = std::unique_ptr<SSL, protocol::openssl::Deleter<SSL_free>>;
  CtxPtr server_ctx_{SSL_CTX_new(TLS_server_method())};
  CtxPtr client_ctx_{SSL_CTX_new(TLS_client_method())};
  SSLPtr server_, client_;  // SSL_free frees its end of the pair
  char buffer_[1 << 14];
};

// The sizes of one exchange, from a real one.
struct ExchangeSizes {
  std::size_t signing_input;  // the request token's signed bytes
  std::size_t request;        // the HTTP request, head and form
  std::size_t answer;         // the HTTP answer, head and JWE
};

// What an HTTP head adds to a request or answer's body, about.
constexpr std::size_t kHeadBytes = 150;

constexpr double kGoal = 0.7;
constexpr std::size_t kOpenEvery = 16;

// One part of a request's primitive work.
struct Part {
  const char* name;
  double seconds = 0;  // summed over the rounds
};

// Seconds of primitive work in one key exchange request, as the server does
// it: its half of the TLS records of the request and the answer, the
// request's ECDSA signature (as JWS carries it) checked, the key context
// opened, the sealed key built from its fixed 121-byte layout, the device's
// point made a key, ECDH, and the answer's JWE (ephemeral key and its point,
// ECDH, Concat KDF, random IV, AES-GCM with the protected header as AAD).
// The device's two public keys are not parsed: the server keeps them, parsed,
// while their record holds the same text. Returns this measure of each part,
// or nothing when the TLS connection in memory fails.
std::vector<Part> MeasurePrimitives(const device::Identity& identity, const ExchangeSizes& sizes) {
  const std::string input(sizes.signing_input, 'i');
  const std::string signature = *protocol::SignRawECDSA(identity.signing, EVP_sha256(), 32, input);
  const Key certificate_key = std::move(*protocol::GenerateP256Key());
  const std::string pem = *protocol::EncodePrivateKey(certificate_key);
  const std::string der = *protocol::FirstPEMBlock(pem);
  const std::string point = *protocol::P256PublicPoint(*protocol::GenerateP256Key());
  const std::string context_key(32, 'k'), nonce(protocol::kGCMNonceSize, 'n');
  const std::string sealed_context = *protocol::SealAESGCM(context_key, nonce, pem, "");
  const std::string body(300, 'b');              // about a key exchange response body
  const std::string protected_header(440, 'h');  // about its JWE's protected header
  const std::string party_v_info(32, 'v');
  const std::string request(sizes.request, 'q'), answer(sizes.answer, 'a');
  MemoryTLS tls;
  if (!tls.Exchange(request, answer)) return {};

  constexpr double kSeconds = 0.05;  // of CPU time per part, round and core
  const Part round[] = {
      // Both ends' work, halved: each end seals one record and opens the other.
      {"TLS records of request and answer",
       bench::SecondsPerCall([&] { tls.Exchange(request, answer); }, kSeconds) / 2},
      {"ECDSA P-256 verify",
       bench::SecondsPerCall([&] { protocol::VerifyRawECDSA(identity.signing, EVP_sha256(), input, signature); },
                             kSeconds)},
      {"AES-GCM open of the key context",
       bench::SecondsPerCall([&] { (void)protocol::OpenAESGCM(context_key, nonce, sealed_context, ""); }, kSeconds)},
      {"sealed key from its 121-byte layout",
       bench::SecondsPerCall([&] { (void)protocol::ECPrivateKeyFromDER(der); }, kSeconds)},
      {"device point to a key", bench::SecondsPerCall([&] { (void)protocol::P256KeyFromPoint(point); }, kSeconds)},
      {"ECDH",
       bench::SecondsPerCall([&] { (void)protocol::DeriveSharedSecret(certificate_key, identity.encryption); },
                             kSeconds)},
      {"JWE: key, point, ECDH, KDF, IV, AES-GCM", bench::SecondsPerCall([&] {
         const Key ephemeral = *protocol::GenerateP256Key();
         const std::string party_u_info = *protocol::BuildAPU(ephemeral);
         const std::string z = *protocol::DeriveSharedSecret(ephemeral, identity.encryption);
         const std::string key = *protocol::ConcatKDF(z, party_u_info, party_v_info);
         (void)protocol::SealAESGCM(key, *protocol::RandomBytes(protocol::kGCMNonceSize), body, protected_header);
       }, kSeconds)},
  };
  return {std::begin(round), std::end(round)};
}

// The primitives' measure of one round, taken by `on_cpus`
// (bench::OnEveryCPUAtOnce or bench::OnEachCPUInTurn): adds each part's
// seconds to `parts` (empty on the first round) and returns the round's mean
// seconds per request, or nothing when a measure failed.
template <typename OnCPUs>
std::optional<double> MeasureBound(const device::Identity& identity, const ExchangeSizes& sizes,
                                   std::vector<Part>& parts, int& measures, OnCPUs on_cpus) {
  std::mutex mutex;
  double seconds = 0;
  bool failed = false;
  const int cpus = on_cpus([&] {
    const std::vector<Part> round = MeasurePrimitives(identity, sizes);
    const std::lock_guard lock(mutex);
    if (round.empty()) failed = true;
    if (failed) return;
    if (parts.empty()) {
      for (const Part& part : round) parts.push_back({part.name});
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      parts[i].seconds += round[i].seconds;
      seconds += round[i].seconds;
    }
  });
  measures += cpus;
  if (failed) return std::nullopt;
  return seconds / cpus;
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
  std::size_t signing_input = 0;
  for (int i = 0; i < 64; ++i) {
    const Key own = std::move(*protocol::GenerateP256Key());
    auto request = device::SignKeyExchange(*identity, user, "", context->key_context, *protocol::P256PublicPoint(own), {});
    signing_input = request->token.rfind('.');
    exchanges.push_back({device::FormBody(device::TokenForm(*request)), request->party_v_info,
                         protocol::Base64Std(*protocol::DeriveSharedSecret(own, certificate_key))});
  }
  // One exchange before the clock starts, for the size of an answer.
  const std::string url = base + "/token";
  auto first = device::HttpClient({.cacert = "", .insecure = true}).Send("POST", url, exchanges[0].body);
  if (!first || first->status != 200 || !AnswerChecks(*identity, exchanges[0], first->body)) {
    std::fprintf(stderr, "the first key exchange failed\n");
    return 1;
  }
  const ExchangeSizes sizes{signing_input, exchanges[0].body.size() + kHeadBytes, first->body.size() + kHeadBytes};

  // Rounds of the primitives' measure and of load by turns, so that both see
  // the machine alike; the clients pause (none of their requests in flight)
  // while the primitives are measured. The clients stop when `clients` goes,
  // on every way out.
  constexpr int kRounds = 7;
  std::atomic<bool> paused{true};
  std::atomic<int> in_flight{0};
  std::atomic<long> done{0}, failed{0}, opened{0}, wrong{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c](std::stop_token stop) {
      device::HttpClient http({.cacert = "", .insecure = true});
      for (std::size_t i = static_cast<std::size_t>(c); !stop.stop_requested();) {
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
  // before it; the median of the rounds' ratios is the result. The bound is
  // taken with every core doing the primitives at once, as the server's loops
  // do theirs, and for comparison with one core at a time on a quiet machine.
  std::vector<Part> together, alone;
  int together_measures = 0, alone_measures = 0;  // of each part: rounds times CPUs
  std::vector<double> ratios, alone_ratios;
  double elapsed = 0, server_cpu = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::optional<double> bound_seconds =
        MeasureBound(*identity, sizes, together, together_measures, [](auto f) { return bench::OnEveryCPUAtOnce(f); });
    const std::optional<double> alone_seconds =
        MeasureBound(*identity, sizes, alone, alone_measures, [](auto f) { return bench::OnEachCPUInTurn(f); });
    if (!bound_seconds || !alone_seconds) {
      std::fprintf(stderr, "the TLS connection in memory failed\n");
      return 1;
    }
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
    const double per_cpu_second = static_cast<double>(done - done_before) / cpu;
    ratios.push_back(per_cpu_second * *bound_seconds);
    alone_ratios.push_back(per_cpu_second * *alone_seconds);
  }
  clients.clear();  // stops and joins them

  std::printf("primitive work of one key exchange request per core, every core at it at once "
              "(mean of %d rounds on each core):\n",
              kRounds);
  double sum = 0;
  for (const Part& part : together) {
    std::printf("  %-40s %8.1f us\n", part.name, part.seconds / together_measures * 1e6);
    sum += part.seconds / together_measures;
  }
  std::printf("  %-40s %8.1f us\n", "sum", sum * 1e6);
  double alone_sum = 0;
  for (const Part& part : alone) alone_sum += part.seconds / alone_measures;
  std::printf("  %-40s %8.1f us (median ratio against it %.2fx)\n", "sum, one core at a time", alone_sum * 1e6,
              bench::Quantile(alone_ratios, 0.5));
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
