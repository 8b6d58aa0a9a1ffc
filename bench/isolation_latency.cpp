// Latency of the key set and nonce routes, idle and while logins wait on a
// directory that answers late.
//
//   isolation_latency <base url> <device dir> <user> <slapd pid> [logins] [hold s] < password
//
// Measures both routes idle; then stops slapd (SIGSTOP), starts the logins,
// measures both routes again until slapd is continued (SIGCONT) after the
// hold time, and waits for the logins. Prints p50 and p99 of each.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "tools/device_client.h"
#include "tools/device_identity.h"

namespace {

struct Samples {
  std::vector<double> jwks, nonce;
};

// One request to each route, timed.
void Sample(device::HttpClient& http, const std::string& base, Samples& samples) {
  samples.jwks.push_back(bench::TimeMs([&] { (void)http.Get(base + "/.well-known/jwks.json"); }));
  samples.nonce.push_back(bench::TimeMs([&] { (void)device::FetchNonce(http, base); }));
}

void Report(const char* when, const Samples& s) {
  std::printf("%-28s jwks p50=%.2f ms p99=%.2f ms   nonce p50=%.2f ms p99=%.2f ms   (%zu each)\n", when,
              bench::Quantile(s.jwks, 0.5), bench::Quantile(s.jwks, 0.99), bench::Quantile(s.nonce, 0.5),
              bench::Quantile(s.nonce, 0.99), s.jwks.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <base url> <device dir> <user> <slapd pid> [logins] [hold s] < password\n",
                 argv[0]);
    return 2;
  }
  const std::string base = argv[1], user = argv[3];
  const pid_t slapd = static_cast<pid_t>(std::atoi(argv[4]));
  const int logins = argc > 5 ? std::atoi(argv[5]) : 100;
  const double hold = argc > 6 ? std::atof(argv[6]) : 5;
  std::string password;
  std::getline(std::cin, password);
  auto identity = device::LoadIdentity(argv[2]);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return 1;
  }
  auto request = device::SignLogin(*identity, user, password, "", {});
  if (!request) return 1;

  device::HttpClient http({.cacert = "", .insecure = true});
  Samples idle, loaded;
  for (int i = 0; i < 300; ++i) Sample(http, base, idle);

  if (::kill(slapd, SIGSTOP) != 0) {
    std::perror("SIGSTOP slapd");
    return 1;
  }
  const auto stopped = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::jthread> waiting;
  for (int i = 0; i < logins; ++i) {
    waiting.emplace_back([&] {
      device::HttpClient client({.cacert = "", .insecure = true});
      if (device::PostRequest(client, base, *identity, *request)) ++answered;
    });
  }
  while (std::chrono::steady_clock::now() - stopped < std::chrono::duration<double>(hold)) {
    Sample(http, base, loaded);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int answered_while_stopped = answered;
  ::kill(slapd, SIGCONT);
  waiting.clear();

  Report("idle:", idle);
  char when[80];
  std::snprintf(when, sizeof when, "%d logins waiting:", logins);
  Report(when, loaded);
  std::printf("logins answered while the directory was stopped: %d, after: %d of %d\n", answered_while_stopped,
              answered.load(), logins);
  const double p99 = std::max(bench::Quantile(loaded.jwks, 0.99), bench::Quantile(loaded.nonce, 0.99));
  std::printf("isolation p99=%.2f ms (goal < 20 ms), idle p99=%.2f ms, ratio loaded/idle p99=%.2fx\n", p99,
              std::max(bench::Quantile(idle.jwks, 0.99), bench::Quantile(idle.nonce, 0.99)),
              p99 / std::max(bench::Quantile(idle.jwks, 0.99), bench::Quantile(idle.nonce, 0.99)));
  return answered == logins ? 0 : 1;
}
