// The HTTP runtime served in-process with routes of the test's own: blocked
// handlers, connection reuse, interim and HEAD answers, failing handlers and
// graceful shutdown.
#include "pkg/httpd/router.h"
#include "pkg/httpd/server.h"
#include "tests/support/gate.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace http = boost::beast::http;

class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    httpd::Router router;
    auto add = [&](const char* path, httpd::Handler handler) { ASSERT_TRUE(router.Handle(path, std::move(handler))); };
    add("/slow", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      gate_.Pass();
      w.Write("slow");
    });
    add("/fast", [](httpd::ResponseWriter& w, const httpd::Request&) { w.Write("fast"); });
    add("/echo", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write(r.method + " " + r.body); });
    add("/typed", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.Write("{}");
    });
    add("/empty", [](httpd::ResponseWriter&, const httpd::Request&) {});
    add("/throw", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Write("never sent");
      throw std::runtime_error("handler failed");
    });

    httpd::ServerConfig config;
    config.address = "127.0.0.1:0";
    config.handler = [router = std::move(router)](httpd::ResponseWriter& w, const httpd::Request& r) {
      router.Serve(w, r);
    };
    auto bound = std::make_shared<std::promise<int>>();
    std::future<int> port = bound->get_future();
    config.listening = [bound](unsigned short listening) -> std::expected<void, std::string> {
      bound->set_value(listening);
      return {};
    };
    server_ = std::make_unique<httpd::Server>(std::move(config));
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }

  void TearDown() override {
    gate_.Open();
    if (!shut_down_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
    }
    if (serving_.joinable()) serving_.join();
  }

  // Waits until connections to the port are refused.
  bool AwaitRefused() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (!Connection(port_).connected()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Gate gate_;
  int port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
  std::expected<void, std::string> served_ = std::unexpected(std::string("not returned"));
  bool shut_down_ = false;
};

TEST_F(InProcessServer, BlockedHandlersDelayNoOtherRequest) {
  constexpr int kBlocked = 50;
  std::vector<std::unique_ptr<Connection>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(blocked.back()->Send(Request("GET", "/slow")));
  }
  ASSERT_TRUE(gate_.AwaitWaiting(kBlocked)) << "only " << gate_.waiting() << " handlers run at once";

  auto fast = Exchange(port_, Request("GET", "/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(gate_.waiting(), kBlocked);  // answered while all of them were held

  gate_.Open();
  for (auto& connection : blocked) {
    auto r = connection->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "slow");
  }
}

TEST_F(InProcessServer, KeepsTheConnectionForTheNextRequest) {
  Connection c(port_);
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "fast");
  EXPECT_EQ(first->Count("Connection"), 0);

  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = c.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST abc");

  ASSERT_TRUE(c.Send(Request("GET", "/fast")));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
}

TEST_F(InProcessServer, AnswersExpectContinueBeforeReadingTheBody) {
  Connection c(port_);
  ASSERT_TRUE(c.Send("PUT /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT hello");
}

struct Framing {
  const char* method;
  const char* target;
  const char* content_type;  // nullptr: none
  const char* body;
  std::size_t content_length;
};

TEST_F(InProcessServer, FramesEveryAnswer) {
  const Framing cases[] = {
      {"GET", "/fast", "text/plain; charset=utf-8", "fast", 4},
      {"HEAD", "/fast", "text/plain; charset=utf-8", "", 4},
      {"GET", "/typed", "application/json", "{}", 2},
      {"GET", "/empty", nullptr, "", 0},
      {"HEAD", "/empty", nullptr, "", 0},
  };
  for (const Framing& f : cases) {
    SCOPED_TRACE(std::string(f.method) + " " + f.target);
    auto r = Exchange(port_, Request(f.method, f.target));  // all the server sends
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, f.body);
    EXPECT_EQ(r->Header("Content-Type"), f.content_type ? std::optional<std::string>(f.content_type) : std::nullopt);
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(f.content_length));
    EXPECT_EQ(r->Count("Date"), 1);
  }
}

TEST_F(InProcessServer, MalformedRequestGets400AndClose) {
  auto r = Exchange(port_, "NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST_F(InProcessServer, ThrowingHandlerClosesOnlyItsConnection) {
  Connection other(port_);
  ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(other.ReadResponse());

  Connection failing(port_);
  ASSERT_TRUE(failing.Send(Request("GET", "/throw")));
  EXPECT_TRUE(failing.AtEnd());  // closed, not merely silent

  ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto again = other.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "fast");
}

TEST_F(InProcessServer, ShutdownWaitsForTheRequestInFlight) {
  Connection silent(port_);  // has sent nothing: idle, closed at once
  Connection busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  auto shutdown = std::async(std::launch::async,
                             [this] { return server_->Shutdown(std::chrono::steady_clock::now() + 20s); });
  shut_down_ = true;
  EXPECT_TRUE(AwaitRefused());
  EXPECT_TRUE(silent.AtEnd());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);  // the handler is still held

  gate_.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  serving_.join();
  EXPECT_TRUE(served_);
}

TEST_F(InProcessServer, ShutdownPastItsDeadlineReportsIt) {
  Connection busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  auto done = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  shut_down_ = true;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "context deadline exceeded");

  gate_.Open();  // the request still gets its answer
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
}

}  // namespace
