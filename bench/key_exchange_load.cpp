// Version 2.0 key exchanges per second through the full server, against the
// bound that this machine's OpenSSL primitives set for one request's work.
//
//   key_exchange_load <base url> <device dir> <user> [connections] [seconds]
//
// The device in <device dir> must be registered and hold a key context from
// a key request (lanyard-device key-request). Requests are signed before the
// clock starts and cycled over keep-alive connections (TLS not verified: the
// benchmark's server has a self-signed certificate). Prints requests per
// second, the bound, and their ratio.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/key.h"
#include "protocol/openssl_util.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace {

using protocol::Key;
using protocol::internal::Bytes;

std::string Sign(const Key& key, std::string_view input) {
  protocol::internal::MDCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char signature[80];
  std::size_t length = sizeof signature;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx.get(), signature, &length, Bytes(input), input.size());
  return std::string(reinterpret_cast<char*>(signature), length);
}

bool Verify(const Key& key, std::string_view input, std::string_view signature) {
  protocol::internal::MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(input), input.size()) == 1;
}

std::string Derive(const Key& own, const Key& peer) {
  protocol::internal::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  unsigned char z[32];
  std::size_t length = sizeof z;
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
  EVP_PKEY_derive(ctx.get(), z, &length);
  return std::string(reinterpret_cast<char*>(z), length);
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

// Seconds of bare primitive work in one key exchange request: verify the
// request, open the key context, parse the key in it, ECDH with the device's
// point, and the answer's JWE (ephemeral key, ECDH, KDF, AES-GCM).
double PrimitiveSeconds(const device::Identity& identity) {
  const std::string input(500, 'i');  // about a key exchange token's signing input
  const std::string signature = Sign(identity.signing, input);
  const Key certificate_key = std::move(*protocol::GenerateP256Key());
  const std::string pem = *protocol::encodePrivateKey(certificate_key);
  const std::string der = *protocol::FirstPEMBlock(pem);
  const std::string context_key(32, 'k'), nonce(12, 'n');
  std::string sealed_context, opened, sealed_body;
  GCM(true, context_key, nonce, pem, sealed_context);
  const std::string body(300, 'b');  // about a key exchange response body

  struct Part {
    const char* name;
    double seconds;
  };
  const Part parts[] = {
      {"ECDSA P-256 verify", bench::SecondsPerCall([&] { Verify(identity.signing, input, signature); })},
      {"AES-GCM open of the key context",
       bench::SecondsPerCall([&] { GCM(false, context_key, nonce, sealed_context, opened); })},
      {"EC private key parse", bench::SecondsPerCall([&] {
         const unsigned char* p = Bytes(der);
         EVP_PKEY_free(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
       })},
      {"ECDH", bench::SecondsPerCall([&] { Derive(certificate_key, identity.encryption); })},
      {"JWE: keygen + ECDH + KDF + AES-GCM", bench::SecondsPerCall([&] {
         const Key ephemeral(EVP_EC_gen("P-256"));
         std::string input_kdf = Derive(ephemeral, identity.encryption) + std::string(200, 'u');
         unsigned char digest[32];
         EVP_Digest(input_kdf.data(), input_kdf.size(), digest, nullptr, EVP_sha256(), nullptr);
         GCM(true, std::string_view(reinterpret_cast<char*>(digest), 32), nonce, body, sealed_body);
       })},
  };
  double sum = 0;
  for (const Part& part : parts) {
    std::printf("  %-36s %8.1f us\n", part.name, part.seconds * 1e6);
    sum += part.seconds;
  }
  std::printf("  %-36s %8.1f us\n", "sum", sum * 1e6);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base url> <device dir> <user> [connections] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], dir = argv[2], user = argv[3];
  const int connections = argc > 4 ? std::atoi(argv[4]) : 4;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 10;
  auto identity = device::LoadIdentity(dir);
  auto context = device::LoadKeyContext(dir);
  if (!identity || !context) {
    std::fprintf(stderr, "%s\n", (!identity ? identity.error() : context.error()).c_str());
    return 1;
  }

  std::vector<std::string> bodies;
  for (int i = 0; i < 64; ++i) {
    const Key own = std::move(*protocol::GenerateP256Key());
    auto request = device::SignKeyExchange(*identity, user, context->key_context, *protocol::P256PublicPoint(own), {});
    bodies.push_back(device::FormBody(device::TokenForm(*request)));
  }

  std::printf("bare OpenSSL work of one key exchange request:\n");
  const double bound = 1 / PrimitiveSeconds(*identity);

  const std::string url = base + "/token";
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::jthread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      device::HttpClient http({.cacert = "", .insecure = true});
      for (std::size_t i = static_cast<std::size_t>(c); !stop; i += static_cast<std::size_t>(connections)) {
        auto answer = http.Send("POST", url, bodies[i % bodies.size()]);
        (answer && answer->status == 200 && !answer->body.empty() ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  clients.clear();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(done) / elapsed;
  std::printf("key exchange through the server: %ld answered, %ld failed, %d connections, %.1f s\n", done.load(),
              failed.load(), connections, elapsed);
  std::printf("key_exchange req/s=%.0f bound=%.0f ratio=%.2fx (goal >= 0.7x)\n", rate, bound, rate / bound);
  return failed == 0 ? 0 : 1;
}
