// Latency of the key set and nonce routes, idle and while logins wait on a
// directory that answers late.
//
//   isolation_latency <base url> <device dir> <user> <slapd pid> <server pid> [logins] [hold s] < password
//
// Measures both routes idle; then stops slapd (SIGSTOP) and starts the
// logins, and measures both routes again for the whole hold time, while the
// logins start (until the server has one ldapsearch child per login, or as
// many as its bound on directory checks, LANYARD_DIRECTORY_CHECKS in this
// environment or the server's default, and all of them sleep, waiting on the
// directory) and while they all wait; then
// continues slapd (SIGCONT) and waits for the logins. Prints p50 and p99 of
// each phase, and as the headline the p99 of the whole loaded run beside its
// goal. A request that fails or gets a status other than 200 counts as a
// failure, not as a sample; any failure, a login that is not answered, or a
// missed goal ends the run with status 1.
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

constexpr double kGoalMs = 20;

struct Samples {
  std::vector<double> jwks, nonce;
  int failures = 0;
};

// One request to each route, timed; a failed one is counted, not timed.
void Sample(device::HttpClient& http, const std::string& base, Samples& samples) {
  bool ok = false;
  const double jwks = bench::TimeMs([&] {
    auto answer = http.Get(base + "/.well-known/jwks.json");
    ok = answer && answer->status == 200 && answer->body.starts_with(R"({"keys":[)");
  });
  ok ? samples.jwks.push_back(jwks) : void(++samples.failures);
  const double nonce = bench::TimeMs([&] { ok = device::FetchNonce(http, base).has_value(); });
  ok ? samples.nonce.push_back(nonce) : void(++samples.failures);
}

double P99(const Samples& s) { return std::max(bench::Quantile(s.jwks, 0.99), bench::Quantile(s.nonce, 0.99)); }

void Report(const char* when, const Samples& s) {
  std::printf("%-28s jwks p50=%.2f ms p99=%.2f ms   nonce p50=%.2f ms p99=%.2f ms   (%zu and %zu, %d failed)\n",
              when, bench::Quantile(s.jwks, 0.5), bench::Quantile(s.jwks, 0.99), bench::Quantile(s.nonce, 0.5),
              bench::Quantile(s.nonce, 0.99), s.jwks.size(), s.nonce.size(), s.failures);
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
  Samples loaded;  // the whole run with the directory stopped
  for (const Samples* phase : {&starting, &waiting}) {
    loaded.jwks.insert(loaded.jwks.end(), phase->jwks.begin(), phase->jwks.end());
    loaded.nonce.insert(loaded.nonce.end(), phase->nonce.begin(), phase->nonce.end());
    loaded.failures += phase->failures;
  }
  const int failures = idle.failures + loaded.failures;
  const double p99 = P99(loaded);
  const bool met = p99 < kGoalMs;
  std::printf("isolation p99=%.2f ms over the whole loaded run goal < %.0f ms %s; idle p99=%.2f ms, "
              "ratio loaded/idle p99=%.2fx; %d failed requests\n",
              p99, kGoalMs, met ? "met" : "MISSED", P99(idle), p99 / P99(idle), failures);
  return failures == 0 && answered == logins && all_waiting_after >= 0 && met ? 0 : 1;
}
