// Wall time of refreshes through the server beside logins and key exchanges,
// one at a time over one kept-alive connection, the nonce check on: each
// request fetches its nonce and is signed before its clock starts, so that
// only the server's answer (and opening it) is timed.
//
//   refresh_latency <base url> <device dir> <user> [runs] < password
//
// Prints "<grant> median_ms=<ms> runs=<n>" for login, refresh and
// key_exchange.
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/latency.h"
#include "protocol/key.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace {

using Sign = std::function<device::Result<device::SignedRequest>(const std::string& nonce)>;

// One post of the request that `sign` makes with a fresh nonce, timed
// without the nonce and the signing; its answer's body goes to `answered`.
// Negative when it failed.
double TimedPost(device::HttpClient& http, const std::string& base, const device::Identity& identity, const Sign& sign,
                 const std::function<void(const std::string& body)>& answered = {}) {
  auto nonce = device::FetchNonce(http, base);
  auto request = nonce ? sign(*nonce) : std::unexpected(nonce.error());
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().text.c_str());
    return -1;
  }
  device::Result<std::string> body;
  const double ms = bench::TimeMs([&] { body = device::PostRequest(http, base, identity, *request); });
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().text.c_str());
    return -1;
  }
  if (answered) answered(*body);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base url> <device dir> <user> [runs] < password\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], dir = argv[2], user = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 200;
  std::string password;
  std::getline(std::cin, password);
  auto identity = device::LoadIdentity(dir);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return 1;
  }
  device::HttpClient http({.cacert = "", .insecure = true});

  std::string refresh_token;
  const auto keep_token = [&](const std::string& body) {
    refresh_token = std::string(boost::json::parse(body).as_object().at("refresh_token").as_string());
  };
  const Sign login = [&](const std::string& nonce) { return device::SignLogin(*identity, user, password, nonce, {}); };
  const Sign refresh = [&](const std::string& nonce) {
    return device::SignRefresh(*identity, refresh_token, nonce, {});
  };
  if (auto requested = device::KeyRequest(http, base, *identity, user, dir, {}); !requested) {
    std::fprintf(stderr, "%s\n", requested.error().text.c_str());
    return 1;
  }
  auto context = device::LoadKeyContext(dir);
  auto own = protocol::GenerateP256Key();
  if (!context || !own) return 1;
  const std::string point = *protocol::P256PublicPoint(*own);
  const Sign exchange = [&](const std::string& nonce) {
    return device::SignKeyExchange(*identity, user, nonce, context->key_context, point, {});
  };

  // Logins first; then refreshes and key exchanges by turns, so that both
  // meet the same load of a shared machine. Five of each warm up.
  std::vector<double> logins, refreshes, exchanges;
  for (int i = -5; i < runs; ++i) {
    const double ms = TimedPost(http, base, *identity, login, keep_token);
    if (ms < 0) return 1;
    if (i >= 0) logins.push_back(ms);
  }
  for (int i = -5; i < runs; ++i) {
    const double refreshed = TimedPost(http, base, *identity, refresh, keep_token);
    const double exchanged = TimedPost(http, base, *identity, exchange);
    if (refreshed < 0 || exchanged < 0) return 1;
    if (i < 0) continue;
    refreshes.push_back(refreshed);
    exchanges.push_back(exchanged);
  }
  const double login_ms = bench::Quantile(logins, 0.5), refresh_ms = bench::Quantile(refreshes, 0.5),
               exchange_ms = bench::Quantile(exchanges, 0.5);
  std::printf("login median_ms=%.3f runs=%d\n", login_ms, runs);
  std::printf("refresh median_ms=%.3f runs=%d\n", refresh_ms, runs);
  std::printf("key_exchange median_ms=%.3f runs=%d\n", exchange_ms, runs);
  return 0;
}
