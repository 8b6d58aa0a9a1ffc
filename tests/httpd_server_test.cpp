// The HTTP runtime served in-process with routes of the test's own: blocked
// handlers, connection reuse, interim and HEAD answers, failing handlers,
// graceful shutdown, and the same over TLS.
#include "pkg/httpd/handler_threads.h"
#include "pkg/httpd/host_check.h"
#include "pkg/httpd/router.h"
#include "pkg/httpd/server.h"
#include "protocol/certificate.h"
#include "tests/support/gate.h"
#include "tests/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <unistd.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace http = boost::beast::http;

// Runs a real server on a thread of its own for each test, with routes that show one behaviour
// each. Derived fixtures change config_ in their constructors, which run before SetUp hands it to
// the server. Tests then talk to port_ and steer held handlers through gate_ or held_.
class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    httpd::Router router;
    // The ASSERT returns from this lambda alone, not from SetUp, but still marks the test as
    // failed.
    auto add = [&](const char* path, httpd::Handler handler, httpd::RouteOptions options = {}) {
      ASSERT_TRUE(router.Handle(path, std::move(handler), options));
    };
    // Holds its thread until the gate opens. Tests wait on the gate's count first, so that they
    // know the handler is running and not merely that the request was sent.
    add("/slow", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      gate_.Pass();
      w.Write("slow");
    });
    add("/fast", [](httpd::ResponseWriter& w, const httpd::Request&) { w.Write("fast"); });
    // Shares the gate with /slow but runs on apart_threads_, so gate_.waiting() counts the
    // handlers of both routes together.
    add("/apart", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      gate_.Pass();
      w.Write("apart");
    }, {.threads = apart_threads_});
    // 1 << 20 is 1,048,576 bytes, enough for the 307,200-byte body that the TLS test echoes.
    add("/echo", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write(r.method + " " + r.body); },
        {.max_body = 1 << 20});
    add("/typed", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Header().set(http::field::content_type, "application/json");
      w.Write("{}");
    });
    add("/empty", [](httpd::ResponseWriter&, const httpd::Request&) {});
    // With may_wait false it is answered even when every handler thread is busy. It sets no
    // max_body, so a small body is dropped and r.body arrives empty.
    add("/inline", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write("inline " + r.body); },
        {.may_wait = false});
    // The choice is made per request once the body is there: "quick" needs no handler thread, any
    // other body does.
    add("/sometimes", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write("sometimes " + r.body); },
        {.waits_for = [](const httpd::Request& r) { return r.body != "quick"; }, .max_body = 16});
    add("/form", [](httpd::ResponseWriter& w, const httpd::Request& r) {
      // A form that fails to parse counts as an empty one here, so the handler does not throw on
      // it.
      w.Write(httpd::FormValue(r.Form().value_or(httpd::Values{}), "v"));
    }, {.waits_for = [](const httpd::Request& r) {
      // Looks at the same form as the handler does; anything but wait=no makes the request one
      // that may wait.
      return httpd::FormValue(r.Form().value_or(httpd::Values{}), "wait") != "no";
    }, .max_body = 64});
    add("/small", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write(r.body); }, {.max_body = 16});
    // The suffix makes body_truncated visible to the client, which otherwise could not tell a cut
    // body from one of exactly 16 bytes.
    add("/cut", [](httpd::ResponseWriter& w, const httpd::Request& r) {
      w.Write(r.body + (r.body_truncated ? " (cut)" : ""));
    }, {.max_body = 16, .truncate_body = true});
    add("/inject", [](httpd::ResponseWriter& w, const httpd::Request&) {
      // The explicit length 20 takes in the zero byte and the "b" after it; as a plain literal the
      // value would end at "yes".
      w.Header().set("X-Note", std::string("a\r\nX-Injected: yes\0b", 20));
      w.Header().set(http::field::location, "/x\r\n\r\n<html>");
      // Here the line break is in the field's name, not its value.
      w.Header().set("X-Bad\r\nX-Injected", "c");
      // Contradicts the four bytes written below; the answer must carry the length of the real
      // body instead.
      w.Header().set(http::field::content_length, "0");
      w.Write("body");
    });
    // Answers later, from the test's thread (AnswerHeld); a request whose
    // body is "drop" has its Later dropped at once.
    ASSERT_TRUE(router.Handle("/later", httpd::LaterHandler([this](const httpd::Request& r, httpd::Later later) {
      // Returning destroys the Later unsent, since it was passed by value, and that closes the
      // connection.
      if (r.body == "drop") return;
      // Requests arrive on the server's side while the test's thread polls and empties held_.
      const std::lock_guard lock(held_mu_);
      held_.emplace_back(r.body, std::move(later));
    }), {.max_body = 16}));
    // Writes before it throws, so that a body is already waiting when the handler fails.
    add("/throw", [](httpd::ResponseWriter& w, const httpd::Request&) {
      w.Write("never sent");
      throw std::runtime_error("handler failed");
    });

    // Port 0 lets the system pick a free port, so tests can run side by side; the number comes
    // back through the listening callback.
    config_.address = "127.0.0.1:0";
    config_.router = std::move(router);
    // A promise can be moved but not copied; sharing it keeps the callback copyable and the
    // promise alive after SetUp returns.
    auto bound = std::make_shared<std::promise<int>>();
    std::future<int> port = bound->get_future();
    config_.listening = [bound](unsigned short listening) -> std::expected<void, std::string> {
      bound->set_value(listening);
      return {};
    };
    // config_ is moved from here on, so a test body that changes it has no effect on the server.
    server_ = std::make_unique<httpd::Server>(std::move(config_));
    // ListenAndServe blocks until the server is shut down. This thread writes served_, so a test
    // may read it only after joining serving_.
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    // Waiting with a limit turns a server that reports no port into a failed test; get() alone
    // would hang.
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }

  // The gate opens first: a handler still held would keep Shutdown waiting until its deadline. A
  // test that shut the server down itself has set shut_down_, and one that joined the thread
  // leaves it not joinable, so neither is done twice.
  void TearDown() override {
    gate_.Open();
    if (!shut_down_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
    }
    if (serving_.joinable()) serving_.join();
  }

  // Waits until connections to the port are refused.
  bool AwaitRefused() {
    // Probes with a new connection every 5 ms; the probe is a temporary, so it is closed again at
    // once.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (!Connection(port_).connected()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until `n` requests to /later wait for their answer.
  bool AwaitHeld(std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      {
        // The lock ends with this inner block, before the sleep; held across it, the /later
        // handler would rarely get to add its request.
        const std::lock_guard lock(held_mu_);
        if (held_.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Answers each request to /later held so far, with "later " and its body,
  // from a thread that is not the server's.
  void AnswerHeld() {
    // Joined at once, so on return the answers are sent and held_ is empty. A following
    // AwaitHeld(1) therefore counts new requests alone.
    std::thread([this] {
      const std::lock_guard lock(held_mu_);
      for (auto& [body, later] : held_) {
        httpd::ResponseWriter w;
        w.Write("later " + body);
        later.Send(w);
      }
      held_.clear();
    }).join();
  }

  httpd::ServerConfig config_;  // limits as a test sets them before SetUp
  std::mutex held_mu_;
  // Pairs a request's body with its Later, so that the answer can name the request it belongs to.
  std::vector<std::pair<std::string, httpd::Later>> held_;  // guarded by held_mu_
  Gate gate_;
  // The one thread of the route /apart.
  std::shared_ptr<httpd::HandlerThreads> apart_threads_ = std::make_shared<httpd::HandlerThreads>(1);
  int port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
  // Starts as an error, so a success read from it can only have come from ListenAndServe
  // returning.
  std::expected<void, std::string> served_ = std::unexpected(std::string("not returned"));
  // Set by a test that calls Shutdown itself, so that TearDown does not call it again.
  bool shut_down_ = false;
};

// Fifty handlers must be inside the gate at the same moment, which the wait on the count proves; a
// smaller pool or a queue would leave it short of 50.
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
  // HTTP/1.1 keeps a connection open by default, so an answer that keeps it says nothing about it.
  EXPECT_EQ(first->Count("Connection"), 0);

  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = c.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST abc");

  // Unlike the raw requests above, one built by Request() ends the connection with its answer.
  ASSERT_TRUE(c.Send(Request("GET", "/fast")));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
}

// Draining, the server goes on accepting and answering, but each answer ends
// its connection, an open one's as a new one's, so that clients move on.
TEST_F(InProcessServer, DrainingEndsEachConnectionWithItsNextAnswer) {
  Connection open(port_);
  // A full exchange before Drain makes sure that this connection is already accepted and idle, not
  // still queued.
  ASSERT_TRUE(open.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n") && open.ReadResponse());
  EXPECT_TRUE(server_->Serving());
  server_->Drain();
  EXPECT_FALSE(server_->Serving());
  // Connects after Drain, which shows that the listener is still open.
  Connection fresh(port_);
  for (Connection* c : {&open, &fresh}) {
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto answer = c->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "fast");
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(c->AtEnd());
  }
}

// Reading a form more than once for one request, in waits_for and in the handler, must not carry
// it over to the next. A form kept from the first request would answer "1" to the second. The
// third body has no "wait" and so takes the route's waiting path.
TEST_F(InProcessServer, EachRequestOnAConnectionHasItsOwnForm) {
  Connection c(port_);
  for (const std::string body : {"wait=no&v=1", "wait=no&v=2", "v=3"}) {
    ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    auto answer = c.ReadResponse();
    ASSERT_TRUE(answer);
    // Each body ends in its one-digit v, so the last character is the expected answer:
    // "wait=no&v=2" gives "2".
    EXPECT_EQ(answer->body, body.substr(body.size() - 1));
  }
}

TEST_F(InProcessServer, AnswersExpectContinueBeforeReadingTheBody) {
  Connection c(port_);
  ASSERT_TRUE(c.Send("PUT /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // A 100 answer has no body and no length, so it is read like the answer to a HEAD.
  auto interim = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The body is held back until the 100 has come; a server that waited for the body first would
  // leave both sides waiting.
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
  // What the header announces, not the size of the body received: HEAD /fast has an empty body but
  // a length of 4.
  std::size_t content_length;
};

// A handler that writes without naming a type gets text/plain, one that names a type keeps it, and
// one that writes nothing gets no Content-Type but still a length of 0.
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

// The second connection is opened before the failure and used again after it, so the test shows
// that the exception ended neither the server nor its other connections.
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

  // Shutdown blocks until the held request is answered, so it runs on another thread. The async
  // policy matters: a deferred call would not start before get(), and the test would wait for a
  // refusal that never comes.
  auto shutdown = std::async(std::launch::async,
                             [this] { return server_->Shutdown(std::chrono::steady_clock::now() + 20s); });
  shut_down_ = true;
  // Once connections are refused, the shutdown is known to have begun, so the checks below do not
  // run ahead of it.
  EXPECT_TRUE(AwaitRefused());
  EXPECT_TRUE(silent.AtEnd());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);  // the handler is still held

  gate_.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  // Joining makes the read of served_ on the next line well ordered after the server thread's
  // write.
  serving_.join();
  EXPECT_TRUE(served_);
}

// The gate stays closed past the 100 ms, so Shutdown has to give up. That does not abandon the
// request: it is answered once the gate opens, and TearDown, which then just joins, relies on
// ListenAndServe returning after that.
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

TEST_F(InProcessServer, NoHeaderValueSplitsTheAnswer) {
  Connection c(port_);
  ASSERT_TRUE(c.Send(Request("GET", "/inject")));
  // The raw bytes are needed here, because a parser would hide where the header really ended.
  const std::string raw = c.ReadToEnd();
  // Finds the first blank line. Had the Location value kept its line breaks, the header would end
  // inside it and the rest would not be just "body".
  const std::size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(raw.substr(end + 4), "body");  // framed by the server's own length
  auto r = ParseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count("X-Injected"), 0) << raw;
  // CR, LF and the zero byte become one space each: two spaces after "a", one before "b".
  EXPECT_EQ(r->Header("X-Note"), std::string("a  X-Injected: yes b"));
  // The four line-break characters leave four spaces.
  EXPECT_EQ(r->Header("Location"), std::string("/x    <html>"));
  // The handler's "0" is replaced, not joined by a second field; 4 is the size of "body".
  EXPECT_EQ(r->Count("Content-Length"), 1);
  EXPECT_EQ(r->Header("Content-Length"), "4");
  EXPECT_EQ(raw.find('\0'), std::string::npos);
}

// One raw request with the answer it should get, and whether the connection should survive it.
struct BodyCase {
  const char* name;
  std::string request;
  int status;
  const char* body;  // answer's body
  bool closes;
};

// Sends the case's request on a connection of its own and checks the answer
// (after an interim 100), then that the connection closes or goes on.
void Check(int port, const BodyCase& c) {
  SCOPED_TRACE(c.name);
  Connection connection(port);
  ASSERT_TRUE(connection.Send(c.request));
  auto r = connection.ReadResponse();
  // Accepts an answer with or without a 100 before it, as a request that expects one may be
  // refused straight away.
  if (r && r->status == 100) r = connection.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  if (c.closes) {
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(connection.AtEnd());
  } else {
    // Also proves that the body was consumed in full: bytes left over would be taken for the start
    // of this next request.
    ASSERT_TRUE(connection.Send(Request("GET", "/fast")));  // the connection goes on
    auto next = connection.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fast");
  }
}

// Each route reads only the body it takes; more is refused before it is
// read, and the connection closes.
TEST_F(InProcessServer, EachRouteReadsOnlyTheBodyItTakes) {
  // The length is taken from the body, so a case that announces more than it sends writes its
  // request out by hand. `extra` must end in a line break of its own.
  auto post = [](const char* target, const std::string& body, const char* extra = "") {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The limit of /small is 16 bytes, inclusive: 16 pass, 17 get 413. The chunked case reaches 17
  // with chunk sizes in hex, 10 (16 bytes) and then 1. For /inline the bound is kIgnoredBody,
  // below which a body is read and thrown away, so the connection can go on.
  const BodyCase cases[] = {
      {"within the limit", post("/small", std::string(16, 'x')), 200, "xxxxxxxxxxxxxxxx", false},
      {"one byte over", post("/small", std::string(17, 'x')), 413, "413 Payload Too Large", true},
      {"announced, never sent",
       "POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n", 413,
       "413 Payload Too Large", true},
      {"chunked, over",
       "POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       413, "413 Payload Too Large", true},
      {"no-body route, small form dropped", post("/inline", "grant_type=srv_challenge"), 200, "inline ", false},
      {"no-body route, over what it drops", post("/inline", std::string(httpd::kIgnoredBody + 1, 'x')), 413,
       "413 Payload Too Large", true},
      {"over, with 100-continue", post("/small", std::string(17, 'x'), "Expect: 100-continue\r\n"), 413,
       "413 Payload Too Large", true},
  };
  for (const BodyCase& c : cases) Check(port_, c);
}

// A route that truncates hands its handler the first bytes of a longer
// body, reads no more of it (an announced gigabyte that never comes is
// answered at once), and closes the connection after the answer.
TEST_F(InProcessServer, ATruncatingRouteHandsOverTheFirstBytes) {
  auto post = [](const std::string& body, const char* extra = "") {
    return std::string("POST /cut HTTP/1.1\r\nHost: localhost\r\n") + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string sixteen = "0123456789abcdef";
  // Exactly 16 bytes is not a cut, whether sent whole or as chunks of hex a and 6 (10 + 6). The
  // 17th byte sets the mark, and the connection closes because the unread rest would otherwise be
  // parsed as a request.
  const BodyCase cases[] = {
      {"one byte under", post(sixteen.substr(1)), 200, "123456789abcdef", false},
      {"at the limit", post(sixteen), 200, "0123456789abcdef", false},
      {"one byte over", post(sixteen + "x"), 200, "0123456789abcdef (cut)", true},
      {"announced, never sent in full",
       "POST /cut HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n" + sixteen, 200,
       "0123456789abcdef (cut)", true},
      {"chunked, at the limit",
       "POST /cut HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n",
       200, "0123456789abcdef", false},
      {"chunked, over",
       "POST /cut HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       200, "0123456789abcdef (cut)", true},
      {"over, with 100-continue", post(sixteen + "xyz", "Expect: 100-continue\r\n"), 200,
       "0123456789abcdef (cut)", true},
  };
  for (const BodyCase& c : cases) Check(port_, c);
}

class QuickTimeouts : public InProcessServer {
 protected:
  // The idle time is set well above the others, so that the tests can tell it from the read
  // time-out by how long the connection stays open.
  QuickTimeouts() { config_.timeouts = {.handshake = 500ms, .read = 500ms, .write = 500ms, .idle = 1500ms}; }
};

// A header over its limit is answered 431; a request not read in full within
// the read time-out, and a kept-alive connection idle past the idle time-out,
// are closed: not before their time, and not much after it.
TEST_F(QuickTimeouts, HeaderLimitAndTimeouts) {
  // A case has up to two phases: an exchange that is answered, then bytes that leave a request
  // unfinished, or silence. An `answered` of 0 skips the first.
  struct Case {
    const char* name;
    std::string first;                    // answered, when `answered` is not 0
    int answered;
    std::string then;                     // sent after the answer, never completed
    std::chrono::milliseconds not_before;  // how long the connection stays open at least
  };
  // The lower bounds lie 100 ms under the configured times, because the server's timer may start
  // slightly before the client's clock. The last case has begun a second request, so its bound
  // follows the 500 ms read time, not the 1500 ms idle time.
  const Case cases[] = {
      {"header over its limit", "GET /fast HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       431, "", 0ms},
      {"header never finished", "", 0, "GET /fast HTTP/1.1\r\nHost: localhost\r\n", 400ms},
      {"body never finished", "", 0, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", 400ms},
      {"kept alive, then idle", "GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "", 1400ms},
      {"kept alive, next request never finished", "GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n", 200,
       "GET /fast HTTP/1.1\r\n", 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(port_);
    if (c.answered != 0) {
      ASSERT_TRUE(connection.Send(c.first));
      auto r = connection.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.answered);
    }
    // Taken after the first answer, since the idle time runs from there and not from the connect.
    const auto start = std::chrono::steady_clock::now();
    if (!c.then.empty()) {
      ASSERT_TRUE(connection.Send(c.then));
    }
    // Three seconds is twice the longest time-out set, which leaves slack on a slow machine but
    // still catches a connection left open.
    EXPECT_TRUE(connection.AtEnd(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.not_before);
  }
}

class OneHandlerThread : public InProcessServer {
 protected:
  // With a single thread, one held /slow request leaves none for others, so anything answered
  // meanwhile did without one.
  OneHandlerThread() { config_.handler_threads = 1; }
};

// A route that answers later holds no thread while its requests wait:
// with the one handler thread busy, many wait at once, other requests are
// served meanwhile, and each gets its own answer once sent. A Later dropped
// unsent closes its connection.
TEST_F(OneHandlerThread, AnswersLaterWithoutAThreadWaiting) {
  Connection busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  constexpr int kWaiting = 20;
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(waiting.back()->Send(Request("POST", "/later", std::to_string(i))));
  }
  // All 20 reached their handler although the one thread is stuck in the gate.
  ASSERT_TRUE(AwaitHeld(kWaiting));
  // The body "quick" makes waits_for false, so the request needs no handler thread; with another
  // body it would depend on the busy one.
  auto quick = Exchange(port_, Request("POST", "/sometimes", "quick"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "sometimes quick");
  EXPECT_FALSE(waiting.front()->Readable(50ms)) << "no answer before it is sent";

  Connection dropped(port_);
  ASSERT_TRUE(dropped.Send(Request("POST", "/later", "drop")));
  EXPECT_TRUE(dropped.AtEnd());

  // held_ is in order of arrival, which may differ from the order of connecting; the number in
  // each body shows below that no answer went to the wrong connection.
  AnswerHeld();
  for (int i = 0; i < kWaiting; ++i) {
    auto answer = waiting[i]->ReadResponse();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "later " + std::to_string(i));
  }
  // A kept connection goes on to its next request.
  Connection kept(port_);
  // Sent without asking to close, and with its length by hand: 5 for "first".
  ASSERT_TRUE(kept.Send("POST /later HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nfirst"));
  ASSERT_TRUE(AwaitHeld(1));
  AnswerHeld();
  auto first = kept.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "later first");
  ASSERT_TRUE(kept.Send(Request("POST", "/later", "again")));
  ASSERT_TRUE(AwaitHeld(1));
  AnswerHeld();
  auto again = kept.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "later again");
}

class SmallServer : public InProcessServer {
 protected:
  // Limits small enough to reach with a few connections. Clients are told apart by source address,
  // so tests connect from several loopback addresses to get past the limit of 2 per client.
  SmallServer() {
    config_.handler_threads = 2;
    config_.max_connections = 4;
    config_.max_connections_per_client = 2;
  }
};

TEST_F(SmallServer, BusyHandlerThreadsAnswer503WhileRequestsThatNeverWaitAnswer) {
  // The blocked pair has an address of its own, so it uses up that client's allowance and not that
  // of the exchanges below.
  Connection first(port_, "127.0.0.2"), second(port_, "127.0.0.2");
  ASSERT_TRUE(first.Send(Request("GET", "/slow")));
  ASSERT_TRUE(second.Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(2));

  // The gate is still closed, so this answer shows that a request is refused when the threads are
  // busy, not queued until one is free.
  auto refused = Exchange(port_, Request("GET", "/fast"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  auto answered = Exchange(port_, Request("GET", "/inline"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "inline ");
  // A route that may wait answers at once a request it is known not to wait for.
  auto quick = Exchange(port_, Request("POST", "/sometimes", "quick"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "sometimes quick");
  // Same route as the quick request, but this body makes waits_for true, so it needs a thread and
  // finds none.
  auto waiting = Exchange(port_, Request("POST", "/sometimes", "other"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, 503);

  gate_.Open();
  for (Connection* c : {&first, &second}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
  }
  // The 503 was a passing state: once the held handlers finish, the same request is served again.
  auto later = Exchange(port_, Request("GET", "/fast"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// A route with threads of its own neither takes the server's nor waits for
// them, and is answered 503 once its own are busy.
TEST_F(SmallServer, ARouteWithThreadsOfItsOwnIsBoundApart) {
  // Three held connections need two addresses, as one client may have 2. Together they leave one
  // of the 4 places for the exchanges that follow.
  Connection first(port_, "127.0.0.2"), second(port_, "127.0.0.2"), apart(port_, "127.0.0.3");
  ASSERT_TRUE(first.Send(Request("GET", "/slow")));
  ASSERT_TRUE(second.Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(2));
  ASSERT_TRUE(apart.Send(Request("GET", "/apart")));
  // Two /slow handlers fill the server's two threads, so a third one inside the gate can only be
  // running on the route's own thread.
  ASSERT_TRUE(gate_.AwaitWaiting(3)) << "the route waited for the server's threads";

  // Each target is refused for its own reason: /apart has its single thread held, /fast finds both
  // server threads held.
  for (const char* target : {"/apart", "/fast"}) {
    auto refused = Exchange(port_, Request("GET", target));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << target;
    EXPECT_EQ(refused->Header("Retry-After"), "1") << target;
  }

  gate_.Open();
  for (auto [c, body] : {std::pair{&first, "slow"}, {&second, "slow"}, {&apart, "apart"}}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(SmallServer, ConnectionLimitsPerClientAndInTotal) {
  // Asks for no close, so a connection stays open and goes on counting against the limits after
  // its answer.
  auto request = [](Connection& c) {
    return c.Send("GET /inline HTTP/1.1\r\nHost: localhost\r\n\r\n") && c.ReadResponse().has_value();
  };
  // Held by pointer so that it can be closed in the middle of the test to free a place.
  auto a1 = std::make_unique<Connection>(port_, "127.0.0.2");
  Connection a2(port_, "127.0.0.2"), a3(port_, "127.0.0.2");
  EXPECT_TRUE(a3.AtEnd());  // the third from one address is closed at once
  EXPECT_TRUE(request(*a1));
  EXPECT_TRUE(request(a2));

  // A second address gets its own two places. With a3 closed, these bring the total to the limit
  // of 4.
  Connection b1(port_, "127.0.0.3"), b2(port_, "127.0.0.3");
  EXPECT_TRUE(request(b1));
  EXPECT_TRUE(request(b2));

  // Four open: the next one waits, unaccepted, until one of them closes.
  Connection waiting(port_, "127.0.0.4");
  // Connecting and sending succeed before the server accepts, because the system completes the
  // handshake and buffers the bytes for the listening socket.
  ASSERT_TRUE(waiting.Send(Request("GET", "/inline")));
  EXPECT_FALSE(waiting.Readable(300ms));
  // Closing one connection frees the place; the request already buffered is then read and answered
  // without being sent again.
  a1.reset();
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

class RoomMakingServer : public SmallServer {
 protected:
  // Runs after SmallServer's constructor, so the limits of 4 in total and 2 per client hold here
  // too.
  RoomMakingServer() { config_.close_idle_when_full = true; }
};

// At the total limit the idle connection accepted first is closed for a
// newcomer; one serving a request is not.
TEST_F(RoomMakingServer, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<Connection>> open;
  // Each connection finishes an exchange before the next one connects, which fixes the order of
  // acceptance that "oldest" refers to.
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    open.push_back(std::make_unique<Connection>(port_, source));
    // Accepted, and idle again once answered.
    ASSERT_TRUE(open.back()->Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n") && open.back()->ReadResponse());
  }
  // Makes the oldest connection a busy one, so the choice has to skip it and fall on open[1].
  ASSERT_TRUE(open[0]->Send(Request("GET", "/slow")));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  // A fresh address, so that the total is the limit it meets and not the one per client.
  Connection newcomer(port_, "127.0.0.4");
  ASSERT_TRUE(newcomer.Send(Request("GET", "/fast")));
  ASSERT_TRUE(newcomer.Readable(2s)) << "the newcomer waited for a connection to end by itself";
  auto r = newcomer.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  EXPECT_TRUE(open[1]->AtEnd(1s)) << "the oldest idle connection";
  // One connection gives way for one newcomer. The 100 ms wait here covers open[3] as well, so the
  // next check need not wait.
  EXPECT_FALSE(open[2]->Readable(100ms));
  EXPECT_FALSE(open[3]->Readable(0ms));

  gate_.Open();
  auto held = open[0]->ReadResponse();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "slow");
}

// An empty host passes, and so does a right name without a port; a port that is given must be
// plain digits equal to the listener's. Names match without regard to case: the configured host,
// the local address, and "localhost" when that address is loopback. IPv6 needs brackets and is
// compared as an address, so "[0:0::1]" passes for ::1.
TEST(HostCheck, OnlyTheListenersOwnNamesPass) {
  namespace ip = boost::asio::ip;
  const ip::tcp::endpoint v4(ip::make_address("127.0.0.1"), 9090);
  const ip::tcp::endpoint v6(ip::make_address("::1"), 9090);
  // An IPv4 address in its IPv6-mapped form; a client names it in plain IPv4 form, and that has to
  // match.
  const ip::tcp::endpoint mapped(ip::make_address("::ffff:10.0.0.5"), 80);
  const ip::tcp::endpoint lan(ip::make_address("10.0.0.5"), 9090);
  // `local` is a reference, so the endpoints above must outlive the table. An empty listen_host
  // stands for a listener configured without a host.
  const struct {
    const char* host;
    const char* listen_host;
    const ip::tcp::endpoint& local;
    bool passes;
  } cases[] = {
      {"", "127.0.0.1", v4, true},
      {"127.0.0.1:9090", "127.0.0.1", v4, true},
      {"localhost:9090", "127.0.0.1", v4, true},
      {"LocalHost:9090", "", v4, true},
      {"127.0.0.1:9090", "", v4, true},
      {"rebind.example:9090", "127.0.0.1", v4, false},
      {"127.0.0.1:9091", "127.0.0.1", v4, false},
      {"localhost", "127.0.0.1", v4, true},
      {"127.0.0.1:", "127.0.0.1", v4, false},
      {"127.0.0.1:+9090", "127.0.0.1", v4, false},
      {"127.0.0.1:9090x", "127.0.0.1", v4, false},
      {"127.0.0.2:9090", "", v4, false},
      {"[::1]:9090", "", v4, false},
      {"[::1]:9090", "[::1]", v6, true},
      {"[0:0::1]:9090", "", v6, true},
      {"localhost:9090", "[::1]", v6, true},
      {"[::1", "[::1]", v6, false},
      {"[::1]x9090", "[::1]", v6, false},
      {"::1:9090", "", v6, false},
      {"10.0.0.5", "", mapped, true},
      {"10.0.0.5:80", "", mapped, true},
      {"localhost", "", mapped, false},  // not a loopback address
      {"rebind.example", "", mapped, false},
      {"Admin.Example:9090", "admin.example", lan, true},
      {"admin.example", "admin.example", lan, true},
      {"admin.example:80", "admin.example", lan, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpd::HostNamesListener(c.host, c.listen_host, c.local), c.passes)
        << c.host << " for " << c.listen_host << " at " << c.local;
  }
}

// Writes a fresh key and a self-signed certificate for it as PEM files.
bool WriteSelfSigned(const std::string& key_path, const std::string& certificate_path) {
  auto generated = protocol::GenerateCertificate("localhost");
  if (!generated) return false;
  const auto* der = reinterpret_cast<const unsigned char*>(generated->certificateDER.data());
  // d2i_X509 moves the pointer it is given past what it read, hence the separate `der`. If it
  // fails, the null certificate leads to no file and a false result, and X509_free accepts null.
  X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(generated->certificateDER.size()));
  std::FILE* f = certificate != nullptr ? std::fopen(certificate_path.c_str(), "w") : nullptr;
  const bool written = f != nullptr && PEM_write_X509(f, certificate) == 1;
  if (f != nullptr) std::fclose(f);
  X509_free(certificate);
  // The stream is a temporary, so the key is flushed and the file closed by the end of this
  // statement, before a server opens it.
  std::ofstream(key_path) << generated->keyPEM;
  return written;
}

class TLSServer : public InProcessServer {
 protected:
  // Writes the key and certificate before SetUp, which starts the server that reads them. The
  // process id and the counter give each fixture its own directory, also when test processes run
  // in parallel. EXPECT is used because the ASSERT macros contain a return that a constructor does
  // not allow.
  TLSServer() {
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("httpd-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++made_));
    std::filesystem::create_directories(dir);
    dir_ = dir;
    EXPECT_TRUE(WriteSelfSigned(dir + "/key.pem", dir + "/chain.pem"));
    config_.use_tls = true;
    config_.private_key_path = dir + "/key.pem";
    config_.certificate_chain_path = dir + "/chain.pem";
    config_.timeouts.handshake = 500ms;
  }
  // Runs after TearDown has stopped the server, so the files exist for as long as it may read
  // them.
  ~TLSServer() override { std::filesystem::remove_all(dir_); }

  // A client connected over TLS, its handshake done (the server's
  // certificate not checked).
  struct TLSClient {
    explicit TLSClient(int port) {
      // These overloads throw on failure, so a client that exists has finished its handshake, and
      // a failed one ends the test.
      stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      stream.handshake(boost::asio::ssl::stream_base::client);
    }
    // The order of these members matters: the stream is built from io and context, and must be
    // destroyed before them.
    boost::asio::io_context io;
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{io, context};
  };

  // Shared by all fixtures of the process, as every test gets a new fixture object.
  static inline int made_ = 0;
  std::filesystem::path dir_;
};

// Bodies of many records go in and come back whole, and the connection
// serves the next request.
TEST_F(TLSServer, CarriesBodiesOfManyRecordsBothWays) {
  TLSClient client(port_);
  auto& stream = client.stream;

  // 307,200 bytes; a TLS record carries at most 16,384 bytes of content, so the body takes at
  // least 19 records each way.
  std::string body(300 * 1024, '\0');
  // Runs a, h, o, v, c and so on, repeating after 26 letters. A full record is not a multiple of
  // 26 (16,384 leaves 4), so a lost or doubled one would shift the pattern and show up.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  // Kept across both requests, since a read may take in bytes beyond the answer it returns, and
  // the next read needs them.
  boost::beast::flat_buffer buffer;
  for (const auto& [method, target, sent, expected] :
       {std::tuple{http::verb::post, "/echo", body, "POST " + body},
        std::tuple{http::verb::get, "/fast", std::string(), std::string("fast")}}) {
    SCOPED_TRACE(target);
    http::request<http::string_body> request(method, target, 11, sent);
    request.set(http::field::host, "localhost");
    // Sets the Content-Length from the body; it must come after the body is in place.
    request.prepare_payload();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    // Compares with == and prints just the size, as EXPECT_EQ would print both bodies on a
    // mismatch.
    EXPECT_TRUE(response.body() == expected) << response.body().size() << " bytes";
  }
}

// The session ticket waits for the first answer and leaves with it: nothing
// is sent while the handler works, and the client can resume afterwards.
TEST_F(TLSServer, TheTicketLeavesWithTheFirstAnswer) {
  TLSClient client(port_);
  auto& stream = client.stream;
  // The test rests on TLS 1.3, where tickets are messages sent after the handshake, so the server
  // can choose when they leave.
  ASSERT_EQ(SSL_version(stream.native_handle()), TLS1_3_VERSION);

  http::request<http::empty_body> request(http::verb::get, "/slow", 11);
  request.set(http::field::host, "localhost");
  http::write(stream, request);
  ASSERT_TRUE(gate_.AwaitWaiting(1));
  std::this_thread::sleep_for(200ms);  // time for anything sent to arrive
  // Asks the socket beneath the TLS stream, so an encrypted ticket that came early would be
  // counted although no one has read it.
  EXPECT_EQ(stream.next_layer().available(), 0u);

  gate_.Open();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Reading the answer also makes OpenSSL process the ticket that came with it, so the session is
  // checked after this.
  http::read(stream, buffer, response);
  EXPECT_EQ(response.body(), "slow");
  // The get1 form takes a reference of its own, which SSL_SESSION_free gives back. A TLS 1.3
  // session becomes resumable only once a ticket has arrived.
  SSL_SESSION* session = SSL_get1_session(stream.native_handle());
  EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
  SSL_SESSION_free(session);
}

// A handshake that does not finish in time closes the connection: not
// before its time, and not much after it.
TEST_F(TLSServer, HandshakeTimesOut) {
  // A silent client and one that stops partway through its opening must both run into the limit,
  // so bytes received do not switch it off. The length 5 keeps the final zero byte.
  for (const std::string& first : {std::string(), std::string("\x16\x03\x01\x02\x00", 5)}) {
    SCOPED_TRACE(first.size());
    Connection connection(port_);
    const auto start = std::chrono::steady_clock::now();
    if (!first.empty()) {
      ASSERT_TRUE(connection.Send(first));
    }
    EXPECT_TRUE(connection.AtEnd(3s));
    // 100 ms under the 500 ms set by the fixture, as the server may start its timer before this
    // clock is read.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
}

}  // namespace
