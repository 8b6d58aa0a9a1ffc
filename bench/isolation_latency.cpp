// Latency of the key set and nonce routes, idle and while logins wait on a
// directory that answers late.
//
//   isolation_latency <base url> <device dir> <user> <slapd pid> <server pid> [logins] [hold s] < password
//
// Measures both routes idle; then stops slapd (SIGSTOP) and starts the
// logins. While they are being started (until the server has one ldapsearch
// child per login, or as many as its bound on directory checks, and all of
// them sleep, waiting on the directory; the bound is LANYARD_DIRECTORY_CHECKS
// in this environment, or the server's default) and then
// while they all wait, until slapd is continued (SIGCONT) after the hold
// time, it measures both routes again; then it waits for the logins. Prints
// p50 and p99 of each phase.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/signed_login.h"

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

// How many ldapsearch children of `server` sleep.
int SleepingSearchClients(const std::string& server) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ldapsearch)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += state == "S" && ppid == server;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s <base url> <device dir> <user> <slapd pid> <server pid> [logins] [hold s] < password\n",
                 argv[0]);
    return 2;
  }
  const std::string base = argv[1], user = argv[3], server = argv[5];
  const pid_t slapd = static_cast<pid_t>(std::atoi(argv[4]));
  const int logins = argc > 6 ? std::atoi(argv[6]) : 100;
  const double hold = argc > 7 ? std::atof(argv[7]) : 5;
  const char* bound = std::getenv("LANYARD_DIRECTORY_CHECKS");
  const int searching = std::min(logins, bound != nullptr ? std::atoi(bound) : 32);
  const std::optional<bench::SignedLogin> login = bench::SignLoginFromStdin(argv[2], user);
  if (!login) return 1;
  const device::Identity& identity = login->identity;
  const device::SignedRequest& request = login->request;

  device::HttpClient http({.cacert = "", .insecure = true});
  Samples idle, starting, waiting;
  for (int i = 0; i < 300; ++i) Sample(http, base, idle);

  if (::kill(slapd, SIGSTOP) != 0) {
    std::perror("SIGSTOP slapd");
    return 1;
  }
  const auto stopped = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < logins; ++i) {
    clients.emplace_back([&] {
      device::HttpClient client({.cacert = "", .insecure = true});
      if (device::PostRequest(client, base, identity, request)) ++answered;
    });
  }
  double all_waiting_after = -1;
  while (std::chrono::steady_clock::now() - stopped < std::chrono::duration<double>(hold)) {
    if (all_waiting_after < 0 && SleepingSearchClients(server) >= searching) {
      all_waiting_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    }
    Sample(http, base, all_waiting_after < 0 ? starting : waiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int answered_while_stopped = answered;
  ::kill(slapd, SIGCONT);
  clients.clear();

  Report("idle:", idle);
  char when[80];
  std::snprintf(when, sizeof when, "%d logins starting:", logins);
  Report(when, starting);
  std::snprintf(when, sizeof when, "%d logins waiting:", logins);
  Report(when, waiting);
  std::printf("%d logins were waiting in ldapsearch %.2f s after the directory stopped\n", searching,
              all_waiting_after);
  std::printf("logins answered while the directory was stopped: %d, after: %d of %d\n", answered_while_stopped,
              answered.load(), logins);
  const double p99 = std::max(bench::Quantile(waiting.jwks, 0.99), bench::Quantile(waiting.nonce, 0.99));
  std::printf("isolation p99=%.2f ms (goal < 20 ms), idle p99=%.2f ms, ratio loaded/idle p99=%.2fx\n", p99,
              std::max(bench::Quantile(idle.jwks, 0.99), bench::Quantile(idle.nonce, 0.99)),
              p99 / std::max(bench::Quantile(idle.jwks, 0.99), bench::Quantile(idle.nonce, 0.99)));
  return answered == logins && all_waiting_after >= 0 ? 0 : 1;
}
