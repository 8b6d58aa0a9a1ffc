// The clients that the soak holds against a server for a while, besides the
// wrk runs on the key set and the nonce route that bench/soak.sh starts:
//
//   soak_load <base url> <device dir> <user> <slapd pid> <seconds> <idle> <logins> <slow> <flood> <per client> < password
//
//   idle     keep-alive TLS connections from 127.0.0.2 and up, 100 from each
//            address, opened 32 at a time, asking the key set on each every
//            20 s (well within the server's idle time-out);
//   logins   clients posting the same signed login again and again; the
//            directory (slapd) is stopped for the middle third of the run,
//            so that logins pile up at the bounds on directory checks and
//            handler threads, and then continued;
//   slow     connections from 127.1.0.1 and up that send a request header
//            one line every 5 s and never finish it;
//   flood    connections from the one address 127.2.0.1, opened at once,
//            more than the server's <per client> cap;
//   and one client posting a 2 MiB token body every 200 ms.
//
// Prints how each kind of client fared, then exits 1 when a request failed
// other than by a clean refusal, 0 otherwise. Clean refusals: a login
// answered empty or 503 while the directory was stopped (or while logins
// that piled up meanwhile drain), a 503 login at any time (the handler
// threads are all busy), a flood connection closed at once beyond the cap, a
// slow client cut off by the server's read time-out, 413 for the big body.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/signed_login.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request that misses no time-out of the server's takes well under this.
constexpr auto kSlowCutOffGrace = 10s;
// Idle connections being opened at once.
constexpr int kOpeningAtOnce = 32;
// Logins may still drain (answered empty or 503) this long after the
// directory is continued: those that waited for a check slot meanwhile.
constexpr auto kDrainAfterResume = 35s;

struct Counts {
  std::atomic<int> opened{0}, refused{0}, answered{0}, failed{0};
};

// One TLS connection from a chosen local address.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, asio::ssl::context& tls, Counts& counts) : stream_(io, tls), counts_(counts) {}
  virtual ~Connection() = default;

  // Connects and shakes hands; then calls `settled`, whatever the outcome.
  void Open(const asio::ip::address_v4& from, const tcp::endpoint& to, std::function<void()> settled = [] {}) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) {
      Failed();
      return settled();
    }
    socket.async_connect(to, [self = shared_from_this(), settled](beast::error_code e) {
      if (e) {
        self->Refused();
        return settled();
      }
      self->stream_.async_handshake(asio::ssl::stream_base::client, [self, settled](beast::error_code e2) {
        if (e2) {
          self->Refused();
          return settled();
        }
        ++self->counts_.opened;
        self->opened_at_ = Clock::now();
        settled();
        self->OnOpen();
      });
    });
  }

 protected:
  virtual void OnOpen() {}
  void Refused() {
    ++counts_.refused;
    open_ = false;
  }
  void Failed() {
    ++counts_.failed;
    open_ = false;
  }

  asio::ssl::stream<tcp::socket> stream_;
  Counts& counts_;
  bool open_ = true;
  Clock::time_point opened_at_;
};

// Keep-alive connection that asks the key set when told to.
class Idle : public Connection {
 public:
  using Connection::Connection;

  void Ask(const std::string& host) {
    if (!open_ || asking_ || opened_at_ == Clock::time_point{}) return;
    asking_ = true;
    request_ = http::request<http::empty_body>(http::verb::get, "/.well-known/jwks.json", 11);
    request_.set(http::field::host, host);
    auto self = std::static_pointer_cast<Idle>(shared_from_this());
    http::async_write(stream_, request_, [self](beast::error_code e, std::size_t) {
      if (e) return self->Failed();
      self->response_ = {};
      http::async_read(self->stream_, self->buffer_, self->response_, [self](beast::error_code e2, std::size_t) {
        if (e2) return self->Failed();
        self->asking_ = false;
        self->response_.result() == http::status::ok ? ++self->counts_.answered : ++self->counts_.failed;
      });
    });
  }

 private:
  bool asking_ = false;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  beast::flat_buffer buffer_;
};

// Sends a request header one line at a time, every 5 s, and never ends it;
// notes how long the server let it live.
class Slow : public Connection {
 public:
  Slow(asio::io_context& io, asio::ssl::context& tls, Counts& counts, std::atomic<long>& longest_ms)
      : Connection(io, tls, counts), timer_(io), longest_ms_(longest_ms) {}

 private:
  void OnOpen() override {
    auto self = std::static_pointer_cast<Slow>(shared_from_this());
    // Whatever comes back (an answer, or the end of the connection) means
    // that the server has given up on the request.
    stream_.async_read_some(asio::buffer(&byte_, 1), [self](beast::error_code, std::size_t) { self->CutOff(); });
    line_ = "POST /token HTTP/1.1\r\nHost: soak\r\n";
    Send();
  }

  void Send() {
    if (!open_) return;
    auto self = std::static_pointer_cast<Slow>(shared_from_this());
    asio::async_write(stream_, asio::buffer(line_), [self](beast::error_code e, std::size_t) {
      if (e) return self->CutOff();
      self->line_ = "X-Slow: " + std::to_string(++self->lines_) + "\r\n";
      self->timer_.expires_after(5s);
      self->timer_.async_wait([self](beast::error_code) { self->Send(); });
    });
  }

  void CutOff() {
    if (!open_) return;
    open_ = false;
    timer_.cancel();
    ++counts_.answered;  // here: cut off by the server
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at_).count();
    long seen = longest_ms_;
    while (ms > seen && !longest_ms_.compare_exchange_weak(seen, ms)) {
    }
  }

  asio::steady_timer timer_;
  std::atomic<long>& longest_ms_;
  std::string line_;
  int lines_ = 0;
  char byte_ = 0;
};

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

asio::ip::address_v4 Plus(const char* first, int n) {
  return asio::ip::address_v4(asio::ip::make_address_v4(first).to_uint() + static_cast<unsigned>(n));
}

struct LoginCounts {
  std::atomic<int> logged_in{0}, logged_in_after_resume{0}, refused_empty{0}, busy{0}, failed{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 11) {
    std::fprintf(stderr,
                 "usage: %s <base url> <device dir> <user> <slapd pid> <seconds> <idle> <logins> <slow> <flood> "
                 "<per client> < password\n",
                 argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const pid_t slapd = static_cast<pid_t>(std::atoi(argv[4]));
  const auto hold = std::chrono::seconds(std::atoi(argv[5]));
  const int idle_count = std::atoi(argv[6]), logins = std::atoi(argv[7]), slow_count = std::atoi(argv[8]),
            flood_count = std::atoi(argv[9]), per_client = std::atoi(argv[10]);
  const std::optional<bench::SignedLogin> login = bench::SignLoginFromStdin(argv[2], argv[3]);
  if (!login) return 1;
  RaiseDescriptorLimit();

  // https://127.0.0.1:<port>
  const std::string host = base.substr(base.find("//") + 2);
  const auto port = static_cast<unsigned short>(std::stoi(host.substr(host.rfind(':') + 1)));
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  Counts idle, slow, flood;
  std::atomic<long> slow_longest_ms{0};
  std::vector<std::shared_ptr<Idle>> idles;
  std::vector<std::shared_ptr<Connection>> others;
  // The idle connections open a few at a time, as arriving clients do: the
  // soak is about holding them, not about a storm of handshakes. The slow
  // and flooding ones come at once.
  for (int i = 0; i < idle_count; ++i) idles.push_back(std::make_shared<Idle>(io, tls, idle));
  int next_idle = 0, opening = 0;
  std::function<void()> open_idle = [&] {
    for (; opening < kOpeningAtOnce && next_idle < idle_count; ++next_idle, ++opening) {
      idles[static_cast<std::size_t>(next_idle)]->Open(Plus("127.0.0.2", next_idle / 100), server, [&] {
        --opening;
        open_idle();
      });
    }
  };
  asio::post(io, open_idle);
  for (int i = 0; i < slow_count; ++i) {
    others.push_back(std::make_shared<Slow>(io, tls, slow, slow_longest_ms));
    others.back()->Open(Plus("127.1.0.1", i), server);
  }
  for (int i = 0; i < flood_count; ++i) {
    others.push_back(std::make_shared<Connection>(io, tls, flood));
    others.back()->Open(asio::ip::make_address_v4("127.2.0.1"), server);
  }
  std::jthread io_thread([&io] {
    auto work = asio::make_work_guard(io);
    io.run();
  });

  const auto start = Clock::now();
  const auto stop_at = start + hold / 3, resume_at = start + 2 * hold / 3, end = start + hold;
  LoginCounts counts;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < logins; ++i) {
    clients.emplace_back([&] {
      device::HttpClient http({.cacert = "", .insecure = true});
      const std::string body = device::FormBody(device::TokenForm(login->request));
      while (!stop) {
        const auto began = Clock::now();
        auto answer = http.Send("POST", base + "/token", body);
        // Asked while the directory was stopped, or while what piled up then drains.
        const bool held = Clock::now() >= stop_at && began < resume_at + kDrainAfterResume;
        if (answer && answer->status == 200 && !answer->body.empty()) {
          ++counts.logged_in;
          if (began >= resume_at) ++counts.logged_in_after_resume;
        } else if (answer && answer->status == 200 && held) {
          ++counts.refused_empty;
        } else if (answer && answer->status == 503) {
          ++counts.busy;
          std::this_thread::sleep_for(1s);
        } else {
          ++counts.failed;
          if (answer) std::fprintf(stderr, "login answered %ld: %s\n", answer->status, answer->body.c_str());
          if (!answer) std::fprintf(stderr, "login failed: %s\n", answer.error().c_str());
        }
      }
    });
  }
  std::atomic<int> big_refused{0}, big_failed{0};
  clients.emplace_back([&] {
    device::HttpClient http({.cacert = "", .insecure = true});
    const std::string body = "assertion=" + std::string(2 << 20, 'A');
    while (!stop) {
      auto answer = http.Send("POST", base + "/token", body);
      answer && answer->status == 413 ? ++big_refused : ++big_failed;
      std::this_thread::sleep_for(200ms);
    }
  });

  bool stopped = false, resumed = false;
  for (auto next_ask = start + 20s;;) {
    auto wake = std::min(next_ask, end);
    if (!stopped) wake = std::min(wake, stop_at);
    if (stopped && !resumed) wake = std::min(wake, resume_at);
    std::this_thread::sleep_until(wake);
    const auto now = Clock::now();
    if (!stopped && now >= stop_at) {
      ::kill(slapd, SIGSTOP);
      stopped = true;
    }
    if (stopped && !resumed && now >= resume_at) {
      ::kill(slapd, SIGCONT);
      resumed = true;
    }
    if (now >= end) break;
    if (now >= next_ask) {
      asio::post(io, [&] {
        for (auto& connection : idles) connection->Ask(host);
      });
      next_ask += 20s;
    }
  }
  stop = true;
  clients.clear();  // joins, each after its request in flight
  io.stop();
  io_thread.join();

  std::printf("idle connections: %d opened of %d, %d refused at connect; key set answered %d times, %d failed\n",
              idle.opened.load(), idle_count, idle.refused.load(), idle.answered.load(), idle.failed.load());
  std::printf("logins: %d logged in (%d after the directory came back), %d answered empty and %d answered 503 "
              "(clean refusals), %d failed\n",
              counts.logged_in.load(), counts.logged_in_after_resume.load(), counts.refused_empty.load(),
              counts.busy.load(), counts.failed.load());
  std::printf("slow clients: %d of %d cut off by the server, the longest after %.1f s\n", slow.answered.load(),
              slow_count, static_cast<double>(slow_longest_ms.load()) / 1000);
  std::printf("flood from one address: %d kept (cap %d), %d closed at once\n", flood.opened.load(), per_client,
              flood.refused.load());
  std::printf("2 MiB token bodies: %d answered 413, %d otherwise\n", big_refused.load(), big_failed.load());

  bool ok = true;
  auto expect = [&](bool held, const char* what) {
    if (!held) std::printf("FAILED: %s\n", what);
    ok = ok && held;
  };
  expect(idle.opened == idle_count && idle.failed == 0, "every idle connection opened and answered");
  expect(counts.failed == 0, "no login failed other than by a clean refusal");
  expect(counts.logged_in_after_resume > 0, "logins succeed again once the directory is back");
  const auto cut_off_by = std::chrono::seconds(30) + kSlowCutOffGrace;
  expect(hold < cut_off_by + 5s || (slow.answered == slow_count && slow.failed == 0),
         "every slow client cut off by the read time-out");
  expect(slow_longest_ms <= std::chrono::duration_cast<std::chrono::milliseconds>(cut_off_by).count(),
         "no slow client kept longer than the read time-out");
  expect(flood.opened > 0 && flood.opened <= per_client && flood.failed == 0,
         "a flood from one address stops at its cap");
  expect(big_failed == 0, "every oversized body answered 413");
  return ok ? 0 : 1;
}
