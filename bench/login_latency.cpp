// Wall time of version 1.0 logins through the server, one at a time over a
// kept-alive connection, with one request token signed in advance.
//
//   login_latency <base url> <device dir> <user> [runs] < password
//
// Prints "server login median_ms=<ms> runs=<n>".
#include <cstdio>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "bench/signed_login.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base url> <device dir> <user> [runs] < password\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], user = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 200;
  const std::optional<bench::SignedLogin> login = bench::SignLoginFromStdin(argv[2], user);
  if (!login) return 1;
  const device::Identity& identity = login->identity;
  const device::SignedRequest& request = login->request;
  device::HttpClient http({.cacert = "", .insecure = true});
  std::vector<double> times;
  for (int i = -5; i < runs; ++i) {  // five to warm up
    bool ok = false;
    const double ms = bench::TimeMs([&] { ok = device::PostRequest(http, base, identity, request).has_value(); });
    if (!ok) {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
    if (i >= 0) times.push_back(ms);
  }
  std::printf("server login median_ms=%.2f runs=%d\n", bench::Quantile(times, 0.5), runs);
  return 0;
}
