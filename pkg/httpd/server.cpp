#include "pkg/httpd/server.h"

#include "pkg/httpd/handler_threads.h"
#include "pkg/httpd/logger.h"
#include "pkg/httpd/tls.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace httpd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 30s;
constexpr auto kReadTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kIdleTimeout = 60s;
// Room for the largest form the handlers read, and a little more, so that a
// handler sees a body that is too large rather than the connection dropping.
constexpr std::uint64_t kBodyLimit = Request::kMaxFormBody + 1;

std::string Lower(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string HTTPDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(buf, n);
}

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const asio::ip::address address = peer.address();
  const std::string host = address.is_v6() && address.to_v6().is_v4_mapped()
                               ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                               : address.to_string();
  return (address.is_v6() && !address.to_v6().is_v4_mapped() ? "[" + host + "]" : host) + ":" +
         std::to_string(peer.port());
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless it is serving a request.
  virtual void CloseIfIdle() = 0;
};

}  // namespace

struct Server::State {
  explicit State(ServerConfig c) : config(std::move(c)) {}

  ServerConfig config;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<HandlerThreads> handler_threads = std::make_shared<HandlerThreads>();

  std::mutex mu;
  std::condition_variable sessions_changed;
  std::set<std::weak_ptr<SessionBase>, std::owner_less<std::weak_ptr<SessionBase>>> sessions;
  std::atomic<bool> listening{false};
  std::atomic<bool> closing{false};
};

namespace {

using State = Server::State;
using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<State> server, tcp::socket socket)
      : server_(std::move(server)), peer_(PeerAddress(socket)), stream_(MakeStream(std::move(socket))) {
    if (Observer* observer = server_->config.observer) observer->ConnectionOpened();
  }

  ~Session() override {
    if (Observer* observer = server_->config.observer) observer->ConnectionClosed();
    std::lock_guard lock(server_->mu);
    server_->sessions_changed.notify_all();
  }

  void Start() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->OnHandshake(ec);
                              });
    } else {
      AwaitRequest(/*first=*/true);
    }
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->active_) self->Close();
    });
  }

 private:
  Stream MakeStream(tcp::socket socket) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return Stream(std::move(socket), *server_->tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (Observer* observer = server_->config.observer) observer->TLSHandshakeFailed();
      Log("http: TLS handshake error from " + peer_ + ": " + ec.message());
      return Close();
    }
    AwaitRequest(/*first=*/true);
  }

  // Waits for the first bytes of a request; until they come the connection
  // is idle, and a shutdown closes it. The first request's read time-out runs
  // from now; a kept-alive connection waits up to the idle time-out, and its
  // next request's read time-out starts with that request's first bytes.
  void AwaitRequest(bool first) {
    if (server_->closing) return Close();
    if (buffer_.size() > 0) return BeginRead(/*restart_timer=*/true);
    beast::get_lowest_layer(stream_).expires_after(first ? kReadTimeout : kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this(), first](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->BeginRead(/*restart_timer=*/!first);
                            });
  }

  void BeginRead(bool restart_timer) {
    active_ = true;
    if (restart_timer) beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    write_deadline_ = std::chrono::steady_clock::now() + kWriteTimeout;
    const auto& header = parser_->get();
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *interim,
                               [self = this->shared_from_this(), interim](beast::error_code wec, std::size_t) {
                                 if (wec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large);
    if (ec == http::error::header_limit) return Reject(http::status::request_header_fields_too_large);
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(http::status::bad_request);
    }
    Close();
  }

  // Answers a request that could not be read, then closes.
  void Reject(http::status status) {
    answering_since_ = std::chrono::steady_clock::now();
    ResponseWriter w;
    w.WriteHeader(status);
    w.Write(std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)));
    Send(std::move(w), /*head=*/false, /*keep_alive=*/false, 11);
  }

  void Dispatch() {
    answering_since_ = std::chrono::steady_clock::now();
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    request->remote_addr = peer_;
    // Origin form ("/path?query") is the usual; "//x" there is a path, not an
    // authority. Anything else (absolute form) is read as a URI reference.
    auto url = request->target.starts_with('/') ? boost::urls::parse_origin_form(request->target)
                                                : boost::urls::parse_uri_reference(request->target);
    if (!url) return Reject(http::status::bad_request);
    request->path = url->path();
    if (server_->config.observer) answering_path_ = request->path;
    request->raw_query = std::string(url->encoded_query());
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    request->header = std::move(message.base());
    request->body = std::move(message.body());

    // The handler may block for as long as it likes: it gets a thread of its
    // own and hands its answer back to this connection's strand. The work
    // guard keeps the I/O threads running meanwhile, also once a shutdown has
    // closed the listener and no connection waits for I/O.
    auto handle = [self = this->shared_from_this(), request, keep_alive, version,
                   work = asio::make_work_guard(server_->ioc)] {
      ResponseWriter w;
      try {
        self->server_->config.handler(w, *request);
      } catch (...) {
        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
        return;
      }
      asio::post(self->stream_.get_executor(),
                 [self, w = std::move(w), head = request->method == "HEAD", keep_alive, version]() mutable {
                   self->Send(std::move(w), head, keep_alive, version);
                 });
    };
    try {
      server_->handler_threads->Run(std::move(handle));
    } catch (const std::system_error&) {  // out of threads: this request only
      Reject(http::status::service_unavailable);
    }
  }

  void Send(ResponseWriter w, bool head, bool keep_alive, unsigned version) {
    response_.emplace(w.status(), version);
    for (const auto& field : w.header()) response_->insert(field.name_string(), field.value());
    response_->set(http::field::date, HTTPDate());
    if (!w.body().empty() && response_->find(http::field::content_type) == response_->end()) {
      response_->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    response_->content_length(w.body().size());
    if (!head) response_->body() = std::move(w.mutable_body());
    keep_alive = keep_alive && !server_->closing;
    response_->keep_alive(keep_alive);

    beast::get_lowest_layer(stream_).expires_at(write_deadline_);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                        self->Answered();
                        self->response_.reset();
                        self->active_ = false;
                        if (ec || !keep_alive) return self->Close();
                        self->AwaitRequest(/*first=*/false);
                      });
  }

  void Answered() {
    Observer* observer = server_->config.observer;
    if (observer == nullptr) return;
    observer->RequestAnswered(answering_path_, response_->result_int(),
                              std::chrono::steady_clock::now() - answering_since_);
    answering_path_.clear();
  }

  void Close() {
    active_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  std::shared_ptr<State> server_;
  std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::chrono::steady_clock::time_point write_deadline_;
  std::chrono::steady_clock::time_point answering_since_;  // end of reading the request
  std::string answering_path_;  // empty for a request that could not be read
  bool active_ = false;  // reading, handling or answering a request
};

// host:port to an endpoint; an empty host means all interfaces.
std::expected<tcp::endpoint, std::string> ResolveListenAddress(asio::io_context& ioc,
                                                               const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  if (host.empty()) {
    // All interfaces, both address families where the system has IPv6.
    beast::error_code ec;
    tcp::acceptor probe(ioc);
    probe.open(tcp::v6(), ec);
    const auto any = ec ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any());
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(any.to_string(), port, tcp::resolver::numeric_host | tcp::resolver::passive, ec);
    if (ec || results.empty()) return std::unexpected("address " + address + ": " + Lower(ec.message()));
    return results.begin()->endpoint();
  }
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::unexpected("lookup " + host + ": " + Lower(ec.message()));
  return results.begin()->endpoint();
}

void Accept(const std::shared_ptr<State>& server) {
  server->acceptor->async_accept(asio::make_strand(server->ioc), [server](beast::error_code ec, tcp::socket socket) {
    if (server->closing) return;
    if (ec) {
      Log("http: Accept error: " + ec.message() + "; retrying in 5ms");
      auto timer = std::make_shared<asio::steady_timer>(server->ioc, 5ms);
      timer->async_wait([server, timer](beast::error_code) { Accept(server); });
      return;
    }
    // Known to Shutdown before it can read a request.
    auto track = [&server](const std::shared_ptr<SessionBase>& session) {
      std::lock_guard lock(server->mu);
      std::erase_if(server->sessions, [](const auto& weak) { return weak.expired(); });
      server->sessions.insert(session);
    };
    if (server->tls) {
      auto session = std::make_shared<Session<TLSStream>>(server, std::move(socket));
      track(session);
      session->Start();
    } else {
      auto session = std::make_shared<Session<PlainStream>>(server, std::move(socket));
      track(session);
      session->Start();
    }
    Accept(server);
  });
}

}  // namespace

Server::Server(ServerConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Server::~Server() = default;

std::expected<void, std::string> Server::ListenAndServe() {
  const std::shared_ptr<State> server = state_;
  std::string address = server->config.address;
  if (address.empty()) address = server->config.use_tls ? ":443" : ":80";

  if (server->config.use_tls) {
    auto tls = NewTLSContext(server->config.certificate_chain_path, server->config.private_key_path);
    if (!tls) return std::unexpected(tls.error());
    server->tls = std::move(*tls);
  }

  auto endpoint = ResolveListenAddress(server->ioc, address);
  if (!endpoint) return std::unexpected("listen tcp " + address + ": " + endpoint.error());
  beast::error_code ec;
  tcp::acceptor& acceptor = server->acceptor.emplace(server->ioc);
  auto fail = [&](std::string_view op) {
    return std::unexpected("listen tcp " + address + ": " + std::string(op) + ": " + Lower(ec.message()));
  };
  if (acceptor.open(endpoint->protocol(), ec); ec) return fail("socket");
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(*endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");

  Accept(server);
  server->listening = true;
  const unsigned io_threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([server] { server->ioc.run(); });
  server->ioc.run();
  for (std::thread& t : threads) t.join();
  return {};
}

bool Server::Serving() const { return state_->listening && !state_->closing; }

std::expected<void, std::string> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> server = state_;
  server->closing = true;
  asio::post(server->ioc, [server] {
    beast::error_code ignored;
    if (server->acceptor) server->acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lock(server->mu);
    for (const auto& weak : server->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  // Outside the lock: a session may end as its reference here goes, and its
  // destructor takes the lock.
  for (const auto& session : open) session->CloseIfIdle();
  open.clear();
  std::unique_lock lock(server->mu);
  const bool done = server->sessions_changed.wait_until(lock, deadline, [&] {
    std::erase_if(server->sessions, [](const auto& weak) { return weak.expired(); });
    return server->sessions.empty();
  });
  if (!done) return std::unexpected(std::string("context deadline exceeded"));
  return {};
}

}  // namespace httpd
